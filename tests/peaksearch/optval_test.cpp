// Option values and the channel-energy conversions, with spectra made in a
// fresh experiment of this process.
#include "optval.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "xaif.h"
#include "zelk.h"

namespace {

// Sets the command line (after the program name) and restarts the walk.
class args {
public:
    explicit args(std::vector<std::string> a) : text_(std::move(a)) {
        text_.insert(text_.begin(), "gaussfind");
        for (auto& s : text_) ptr_.push_back(s.data());
        ptr_.push_back(nullptr);
        fsargs = {};
        setargs(static_cast<int>(text_.size()), ptr_.data());
    }

private:
    std::vector<std::string> text_;
    std::vector<char*> ptr_;
};

TEST(Options, IntegersWalkTheValuesOfAnOption) {
    args a({"-spectrum", "x", "-limit", "300"});
    std::int32_t v = -1;
    EXPECT_EQ(optval::intin("limit", v), 0);
    EXPECT_EQ(v, 300);
    EXPECT_NE(optval::intin("limit", v), 0);
    EXPECT_EQ(v, 300);
    EXPECT_NE(optval::intin("peaks", v), 0);
}

TEST(Options, ValuesAreJudgedWhole) {
    // Longer than a 32-character buffer: cut, it would read as another number.
    args a({"-limit", std::string(40, '0') + "12", "-fwhm", std::string(34, '0') + "2.5"});
    std::int32_t v = 0;
    EXPECT_EQ(optval::intin("limit", v), 0);
    EXPECT_EQ(v, 12);
    float f = 0;
    EXPECT_EQ(optval::rlin("fwhm", f), 0);
    EXPECT_EQ(f, 2.5f);
}

TEST(Options, RealsAndUnusableValues) {
    args a({"-fwhm", "abc", "-accept", "12.5", "-limit", "-5", "1e3", "-x"});
    float f = 7;
    EXPECT_NE(optval::rlin("fwhm", f), 0);
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(optval::rlin("accept", f), 0);
    EXPECT_EQ(f, 12.5f);
    std::int32_t v = 9;
    EXPECT_EQ(optval::intin("limit", v), 0);
    EXPECT_EQ(v, -5);
    EXPECT_NE(optval::intin("limit", v), 0);  // "1e3" is no integer
    EXPECT_EQ(v, -5);
    EXPECT_NE(optval::intin("x", v), 0);  // option without a value
}

TEST(Options, Texts) {
    args a({"-spectrum", "abc", "-long", std::string(81, 'n'), "-blank", "   "});
    char t[80];
    int len = 80;
    std::memset(t, 'q', sizeof t);
    EXPECT_EQ(optval::txtin("spectrum", t, len), 0);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::string(t, 80), "abc" + std::string(77, ' '));

    len = 80;
    EXPECT_EQ(optval::txtin("long", t, len), optval::toolong);
    EXPECT_EQ(len, 80);
    EXPECT_EQ(std::string(t, 80), std::string(80, ' '));

    len = 80;
    EXPECT_EQ(optval::txtin("missing", t, len), -1);
    EXPECT_EQ(len, 80);

    len = 80;
    EXPECT_EQ(optval::txtin("blank", t, len), 0);
    EXPECT_EQ(len, 0);
}

// One experiment for the conversions, in a temporary folder that is also the
// working directory (fort.2 goes there).
class Conversions : public ::testing::Test {
protected:
    static inline std::filesystem::path dir;
    static inline std::filesystem::path oldcwd;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/peaksearch-optval-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        oldcwd = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        setenv("ZELK_EXPERIMENT", (dir / "experiment.db").c_str(), 1);
        int st = 0;
        sexpt(st);
        ASSERT_EQ(st, 0);
    }
    static void TearDownTestSuite() {
        std::filesystem::current_path(oldcwd);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A spectrum with calibration text `cal` ("" for none); its pair.
    void make(const std::string& name, const std::string& cal, std::int32_t& id1, std::int32_t& id2) {
        sid id = 0;
        int st = 0;
        sdef(id, sshape{0, 10, 0, 0, 4}, name.data(), static_cast<int>(name.size()), st);
        ASSERT_EQ(st, 0);
        if (!cal.empty()) {
            swcal(id, cal.data(), static_cast<int>(cal.size()), st);
            ASSERT_EQ(st, 0) << cal;
        }
        id1 = id2 = 0;
        ASSERT_EQ(xaif::getid(id1, id2, name.data(), static_cast<int>(name.size())), 0);
    }
    static std::string fort2() {
        std::ifstream f(dir / "fort.2");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(Conversions, EnergyOfAChannel) {
    std::int32_t a, b;
    make("lin", "linear keV 10 0.5", a, b);
    float e = -1, se = 123;
    int cal = -1, err = -1;
    char unit[optval::unitlen];
    optval::enchan(a, b, 100.0f, 1.0f, e, se, cal, err, unit);
    EXPECT_EQ(cal, 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(e, 60.0f);
    EXPECT_EQ(se, 123.0f);  // no coefficient errors: not written
    EXPECT_EQ(std::string(unit, optval::unitlen), "keV" + std::string(17, ' '));
    // The report's stand-in: the channel error through the slope.
    float rec[] = {10, 0.5f, 0.01f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FLOAT_EQ(optval::slopeerr(rec, 10.0f, 1.0f), 0.7f);
    EXPECT_FLOAT_EQ(optval::slopeerr(rec, 10.0f, -2.0f), 1.4f);

    make("plain", "", a, b);
    optval::enchan(a, b, 100.0f, 1.0f, e, se, cal, err, unit);
    EXPECT_EQ(cal, 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(e, 60.0f);  // untouched
    EXPECT_EQ(std::string(unit, optval::unitlen), std::string(20, ' '));

    // No such spectrum: uncalibrated.
    optval::enchan(0, 0, 1.0f, 1.0f, e, se, cal, err, unit);
    EXPECT_EQ(cal, 0);
}

TEST_F(Conversions, EnergyErrors) {
    std::int32_t a, b;
    char unit[optval::unitlen];
    float e = 0, se = 0;
    int cal = 0, err = 0;
    // x = 0: sqrt(s0^2 + (a1 sx)^2) = sqrt(0.09 + 1).
    make("err0", "linear keV 10 0.5 err 0.3 0.04", a, b);
    optval::enchan(a, b, 0.0f, 2.0f, e, se, cal, err, unit);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(e, 10.0f);
    EXPECT_FLOAT_EQ(se, std::sqrt(1.09f));
    // Fully anticorrelated a0, a1: 0.09 + 0.16 - 0.24 at x = 10.
    make("corr", "linear keV 1 0.5 err 0.3 0.04 corr -1 0 0 0 0 0", a, b);
    optval::enchan(a, b, 10.0f, 0.0f, e, se, cal, err, unit);
    EXPECT_EQ(e, 6.0f);
    EXPECT_NEAR(se, 0.1f, 1e-6);
    // Quadratic slope times the channel error: (0.5 + 2*0.01*10) * 1, with
    // s1 set so that errors are computed but s1 x contributes little.
    make("quad", "poly keV 1 0.5 0.01 err 0 0.000001", a, b);
    optval::enchan(a, b, 10.0f, 1.0f, e, se, cal, err, unit);
    EXPECT_EQ(e, 7.0f);
    EXPECT_NEAR(se, 0.7f, 1e-6);
}

TEST_F(Conversions, ChannelOfAnEnergy) {
    std::int32_t a, b;
    char unit[optval::unitlen];
    float x = -1, sx = 55;
    int cal = -1, err = -1;
    make("lin2", "linear keV 10 0.5", a, b);
    std::filesystem::remove(dir / "fort.2");
    optval::chanen(a, b, x, sx, 60.0f, 1.0f, cal, err, unit);
    EXPECT_EQ(cal, 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(x, 100.0f);
    EXPECT_EQ(sx, 55.0f);
    EXPECT_FALSE(std::filesystem::exists(dir / "fort.2"));

    // sx^2 = (se^2 + s0^2)/a1^2 + x^2 s1^2/a1^2 = 4.36 + 64.
    make("linerr", "linear keV 10 0.5 err 0.3 0.04", a, b);
    optval::chanen(a, b, x, sx, 60.0f, 1.0f, cal, err, unit);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(x, 100.0f);
    EXPECT_FLOAT_EQ(sx, std::sqrt(68.36f));

    // At a0 the linear error is undefined: not computed.
    sx = 55;
    optval::chanen(a, b, x, sx, 10.0f, 1.0f, cal, err, unit);
    EXPECT_EQ(cal, 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(sx, 55.0f);

    make("plain2", "", a, b);
    x = 3;
    optval::chanen(a, b, x, sx, 60.0f, 1.0f, cal, err, unit);
    EXPECT_EQ(cal, 0);
    EXPECT_EQ(x, 3.0f);
}

TEST_F(Conversions, NonConvergenceIsNotedInFort2) {
    std::int32_t a, b;
    char unit[optval::unitlen];
    // E(x) = 1 + x^2 never reaches 0: every Newton step moves by 1 or more.
    make("noroot", "poly keV 1 0 1", a, b);
    {
        std::ofstream f(dir / "fort.2");
        f << "earlier\n";
    }
    float x = 0, sx = 0;
    int cal = 0, err = 0;
    optval::chanen(a, b, x, sx, 0.0f, 1.0f, cal, err, unit);
    EXPECT_EQ(cal, 1);
    EXPECT_TRUE(std::isfinite(x));
    EXPECT_EQ(fort2(), "earlier\n>>> No convergence after 100 iterations <<<\n");
    optval::chanen(a, b, x, sx, 0.0f, 1.0f, cal, err, unit);
    EXPECT_EQ(fort2(),
              "earlier\n>>> No convergence after 100 iterations <<<\n"
              ">>> No convergence after 100 iterations <<<\n");
}

}  // namespace
