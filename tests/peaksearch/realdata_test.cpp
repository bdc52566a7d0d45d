// gaussfind on measured spectra: imported with textload, calibrated from
// their .cal files, searched with a width suited to each detector; every
// strong known line must come out as a peak whose energy lies within that
// peak's own width (FWHM in keV) of the line.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

#ifndef REAL_DATA_DIR
#error "REAL_DATA_DIR must name the folder of the measured spectra"
#endif

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct found {
    double energy;  // keV
    double width;   // FWHM, keV
};

struct search {
    std::string fwhm;                 // channels
    std::vector<std::string> limits;  // empty: the whole spectrum
    std::vector<double> lines;        // keV, the strong lines this search must report
};

struct spectrum {
    std::string name;
    std::vector<search> searches;
};

// Lines of each spectrum's .lines file, by the detector's resolution: the
// HPGe lines all stand well clear; for the CsI(Tl) spectra the peak width
// grows from about 6 channels at 60 keV to 25 at 1.3 MeV, so the high
// lines of Eu-152 get their own, wider search. K-40 in the 14-minute beach
// measurement (area error above 10 %) is the one listed line not required.
const spectrum spectra[] = {
    {"hpge_kelp_8k",
     {{"6", {}, {238.632, 351.932, 510.999, 583.187, 609.312, 911.204, 968.971, 1120.287, 1460.82,
                 1764.494, 2614.511}}}},
    {"hpge_beach_4k",
     {{"4", {}, {238.632, 351.932, 510.999, 583.187, 609.312, 911.204, 968.971, 1120.287, 1764.494,
                 2614.511}}}},
    {"hpge_mix_1k", {{"2", {}, {88.0336, 122.0607, 661.657, 1173.228, 1332.492}}}},
    // 16384 channels: two overlapping ranges of 8192.
    {"hpge_cave_bg_16k",
     {{"10", {"0", "8191"}, {63.29, 92.59, 238.632, 351.932, 510.999, 583.187, 609.312, 911.204,
                             968.971, 1120.287, 1173.228, 1332.492, 1460.82}},
      {"10", {"7000", "15191"}, {1764.494, 2614.511}}}},
    {"csi_am241", {{"4", {}, {59.5409}}}},
    {"csi_ba133", {{"4", {}, {80.9979, 356.0129}}}},
    {"csi_co60", {{"8", {}, {1173.228, 1332.492}}}},
    {"csi_cs137", {{"8", {}, {661.657}}}},
    {"csi_eu152", {{"8", {}, {121.7817, 244.6974, 344.2785}}, {"20", {}, {778.9045, 1408.013}}}},
    {"csi_th232_bg", {{"20", {}, {238.632, 583.187, 911.204, 2614.511}}}},
};

class RealData : public E2E {
protected:
    // Imports NAME.txt with textload and calibrates it from NAME.cal;
    // returns the calibration's coefficients.
    std::vector<double> load(const std::string& name) {
        std::filesystem::path dirp = std::filesystem::path(REAL_DATA_DIR).lexically_normal();
        std::string counts = slurp(dirp / (name + ".txt"));
        std::string cal = slurp(dirp / (name + ".cal"));
        EXPECT_FALSE(counts.empty()) << "no counts for " << name << " in " << dirp;
        write_file(name + ".txt", counts);
        auto r = run({"textload", "-from", name + ".txt", "-to", name});
        EXPECT_EQ(r.status, 0) << r.out;
        std::istringstream in(cal);
        std::vector<std::string> args{"poly", "keV"};
        std::vector<double> a;
        for (std::string v; in >> v;) {
            args.push_back(v);
            a.push_back(std::stod(v));
        }
        EXPECT_EQ(a.size(), 4u) << name;
        a.resize(4, 0.0);
        calibrate(name, args);
        return a;
    }

    // The peaks of a calibrated report: energy and width in keV.
    static std::vector<found> peaks(const std::string& out, const std::vector<double>& a) {
        std::vector<found> v;
        std::istringstream in(out);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            if (++n <= 2) continue;  // first line and header
            EXPECT_EQ(line.size(), 66u) << line;
            if (line.size() != 66) continue;
            std::string fw = line.substr(41, 5), en = line.substr(47, 10);
            if (fw.find('*') != std::string::npos) continue;  // a width of 100 or more
            double e = std::stod(en);
            // The slope at the peak: its channel from the energy by Newton.
            double x = (e - a[0]) / a[1];
            for (int i = 0; i < 20; ++i)
                x -= (((a[3] * x + a[2]) * x + a[1]) * x + a[0] - e) / ((3 * a[3] * x + 2 * a[2]) * x + a[1]);
            double slope = (3 * a[3] * x + 2 * a[2]) * x + a[1];
            v.push_back({e, std::stod(fw) * slope});
        }
        return v;
    }
};

TEST_F(RealData, StrongLinesAreFoundAtTheirEnergies) {
    ASSERT_TRUE(std::filesystem::is_directory(REAL_DATA_DIR)) << REAL_DATA_DIR;
    for (const auto& sp : spectra) {
        auto a = load(sp.name);
        for (const auto& s : sp.searches) {
            std::vector<std::string> argv{"gaussfind", "-spectrum", sp.name, "-fwhm", s.fwhm};
            if (!s.limits.empty()) {
                argv.push_back("-limit");
                argv.insert(argv.end(), s.limits.begin(), s.limits.end());
            }
            auto r = run(argv);
            ASSERT_EQ(r.status, 0) << sp.name << "\n" << r.out;
            ASSERT_EQ(r.out.substr(0, r.out.find('\n') + 1),
                      "Peak finding for " + sp.name + ", Title \n");
            auto pk = peaks(r.out, a);
            for (double line : s.lines) {
                const found* best = nullptr;
                for (const auto& p : pk)
                    if (!best || std::fabs(p.energy - line) < std::fabs(best->energy - line)) best = &p;
                ASSERT_NE(best, nullptr) << sp.name << " fwhm " << s.fwhm << ": no peaks";
                EXPECT_LE(std::fabs(best->energy - line), best->width)
                    << sp.name << " fwhm " << s.fwhm << ": line " << line << " keV, nearest peak "
                    << best->energy << " keV of width " << best->width << " keV\n"
                    << r.out;
            }
        }
    }
}

}  // namespace
