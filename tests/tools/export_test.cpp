// zelk export --format n42|spe keeps what the suite fitted: exported and
// imported again, a spectrum has the same calibration (its errors and
// correlations too where the format holds them: N42), the same width model
// (the facts fwhm_w0..2: N42's FWHM table gives it back to rounding, SPE's
// $SHAPE_CAL, a polynomial in the channel, closely) and the same times; a
// spectrum without a live time is written as N42 all the same, and reads back
// without one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "instore.h"
#include "zelkfacts.h"

namespace {

class Export : public E2E {
protected:
    // Facts of spectrum `name`, set in the test's experiment.
    void facts(const std::string& name, const std::map<std::string, double>& numbers,
               const std::map<std::string, std::string>& texts) {
        in_store(db(), [&](int& st) {
            sid id = 0;
            sname(id, name.data(), static_cast<int>(name.size()), st);
            ASSERT_EQ(st, 0);
            for (const auto& [k, v] : numbers) swfactnum(id, k, v, st);
            for (const auto& [k, v] : texts) swfacttext(id, k, v, st);
            ASSERT_EQ(st, 0);
        });
    }
    // "key: value" lines of zelk show.
    std::map<std::string, std::string> shown(const std::string& name) {
        std::map<std::string, std::string> m;
        std::istringstream in(run({"zelk", "show", name}).out);
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(": ");
            if (colon != std::string::npos) m[line.substr(0, colon)] = line.substr(colon + 2);
        }
        return m;
    }
};

// FWHM(E) of the facts of `name`, from zelk show --format json.
double fwhm(const std::string& json, double e) {
    double w[3] = {};
    const char* keys[3] = {"\"fwhm_w0\": ", "\"fwhm_w1\": ", "\"fwhm_w2\": "};
    for (int k = 0; k < 3; ++k) {
        const auto at = json.find(keys[k]);
        if (at == std::string::npos) return -1;
        w[k] = std::stod(json.substr(at + std::string(keys[k]).size()));
    }
    return std::sqrt(w[0] + w[1] * e + w[2] * e * e);
}

TEST_F(Export, WhatWasFittedComesBack) {
    std::vector<std::int64_t> counts(4096);
    for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = static_cast<std::int64_t>(1000 / (1 + static_cast<double>(k) / 64));
    make_spectrum("fitted", 0, counts);
    expect({"zelk", "calibrate", "fitted", "poly", "keV", "-0.0329955605", "0.73014848", "-1.09063719e-07",
            "--errors", "0.060032573", "0.00022019043", "1.5083617e-07", "--correlations", "-0.8141678",
            "0.69789463", "0", "-0.97485363", "0", "0"},
           "", 0);
    const std::map<std::string, double> width = {{"fwhm_w0", 1.1907}, {"fwhm_w1", 0.00167622}, {"fwhm_w2", 5.28379e-07}};
    struct tcase {
        const char* format;
        bool live;           // a live time is stored
        bool errors;         // the format holds the calibration's errors
        double widthtol;     // relative, of FWHM(E) over the spectrum's energies
    } cases[] = {{"n42", true, true, 1e-9}, {"n42", false, true, 1e-9}, {"spe", true, false, 0.005}};
    for (const auto& tc : cases) {
        const std::string where = std::string(tc.format) + (tc.live ? "" : " without live time");
        std::map<std::string, double> numbers = width;
        numbers["real_time"] = 3600.5;
        if (tc.live) numbers["live_time"] = 3500.25;
        run({"zelk", "delete", "fitted"});
        make_spectrum("fitted", 0, counts);
        run({"zelk", "calibrate", "fitted", "poly", "keV", "-0.0329955605", "0.73014848", "-1.09063719e-07",
             "--errors", "0.060032573", "0.00022019043", "1.5083617e-07", "--correlations", "-0.8141678",
             "0.69789463", "0", "-0.97485363", "0", "0"});
        ASSERT_NO_FATAL_FAILURE(facts("fitted", numbers, {{"start_time", "2026-11-03T10:30:10"}}));
        auto r = run({"zelk", "export", "fitted", "--format", tc.format});
        ASSERT_EQ(r.status, 0) << where << ": " << r.err;
        EXPECT_EQ(r.err, "") << where;
        const std::string file = std::string("back.") + tc.format;
        write_file(file, r.out);
        expect({"zelk", "import", file, "--name", "back"}, "back: 4096 channels, " + std::string(tc.format) + "\n", 0);
        auto before = shown("fitted"), after = shown("back");
        std::string cal = before["calibration"];
        if (!tc.errors) cal = cal.substr(0, cal.find(" err "));
        EXPECT_EQ(after["calibration"], cal) << where;
        EXPECT_EQ(after["real time"], before["real time"]) << where;
        EXPECT_EQ(after.count("live time"), tc.live ? 1u : 0u) << where;
        EXPECT_EQ(after["live time"], before["live time"]) << where;
        EXPECT_EQ(after["start time"], before["start time"]) << where;
        const std::string json = run({"zelk", "show", "back", "--format", "json"}).out;
        for (double e : {50.0, 500.0, 1500.0, 2900.0}) {
            const double want = std::sqrt(width.at("fwhm_w0") + width.at("fwhm_w1") * e + width.at("fwhm_w2") * e * e);
            EXPECT_NEAR(fwhm(json, e), want, tc.widthtol * want) << where << " at " << e << " keV";
        }
        run({"zelk", "delete", "back"});
    }
}

}  // namespace
