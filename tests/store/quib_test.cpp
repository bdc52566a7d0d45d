// Text to number and the calibration text codec.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "quib.h"
#include "zelk.h"

namespace {

// Checks, mostly through tables of cases, how text becomes integers and floats and how a
// calibration record is turned into text and back. The decode and encode helpers wrap sdcal and
// secal in plain strings and prefilled buffers, so a test can see which bytes and floats a call
// wrote. Both directions meet in the round-trip test, where a record goes through encode and
// decode and must return with the same bits. Failures are checked by status code and by the text
// serror gives, which is read right after the failing call because a later failure may replace it.
std::string last_error() {
    char t[256];
    int n = sizeof t;
    serror(t, n);
    return std::string(t, static_cast<std::size_t>(n));
}

TEST(Ctoi, Table) {
    struct Case {
        std::string text;
        int start;
        bool ok;
        std::int32_t value;
    };
    // Explicit lengths and split literals matter here: without the length 4 the string would end
    // at its first zero byte, and "\x01" "5" written as one literal would be the single character
    // 0x15. The smallest value is spelled -2147483647 - 1 because 2147483648 is not an int
    // literal.
    const Case cases[] = {
        {"12", 1, true, 12},
        {"  -12", 1, true, -12},
        {"\t+7", 1, true, 7},
        {"007", 1, true, 7},
        {"42  ", 1, true, 42},
        {std::string("42\0\0", 4), 1, true, 42},  // trailing characters of code <= 32
        {"42\r\n", 1, true, 42},
        {"2147483647", 1, true, 2147483647},
        {"-2147483648", 1, true, -2147483647 - 1},
        {"xx15", 3, true, 15},  // start is 1-based
        {"-0", 1, true, 0},
        {"2147483648", 1, false, 0},
        {"-2147483649", 1, false, 0},
        {"99999999999999999999999", 1, false, 0},
        {"", 1, false, 0},
        {"   ", 1, false, 0},
        {"+", 1, false, 0},
        {"-", 1, false, 0},
        {"1 2", 1, false, 0},
        {"12a", 1, false, 0},
        {"1.0", 1, false, 0},
        {"0x10", 1, false, 0},
        {"1e3", 1, false, 0},
        {"--1", 1, false, 0},
        {"\x01" "5", 1, false, 0},
        {"12", 0, false, 0},  // start outside 1 .. length+1
        {"12", 4, false, 0},
        {"12", 3, false, 0},  // nothing left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "] start " + std::to_string(c.start));
        // -5 is the result of no case, so finding it afterwards shows the output was not written;
        // status -1 likewise shows whether the call set it.
        std::int32_t v = -5;
        int st = -1;
        ctoi(c.text.data(), static_cast<int>(c.text.size()), c.start, v, st);
        EXPECT_EQ(st == 0, c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -5);  // untouched on failure
        if (!c.ok) {
            EXPECT_EQ(st, zst::badnum);
        }
    }
    // Only `length` characters are looked at.
    std::int32_t v = 0;
    int st = -1;
    // The characters after the third are digits too, so reading past the length would give 123456
    // instead of 123.
    ctoi("123456", 3, 1, v, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(v, 123);
    ctoi("12x", 3, 1, v, st);
    EXPECT_EQ(last_error(), "not an integer: 12x");
}

TEST(Ctor, Table) {
    struct Case {
        std::string text;
        bool ok;
        float value;
    };
    const float fmax = std::numeric_limits<float>::max();
    // Floats are 2 apart just above 2^24, so 16777217 lies midway between 16777216 and 16777218
    // and 16777219 midway between 16777218 and 16777220; each goes to the neighbour with the even
    // significand. At the top, the limit is halfway from the largest float to 2^128, about
    // 3.40282357e38: 3.4028235e38 is below it and rounds down to the largest float, 3.4028236e38
    // is above it and overflows.
    const Case cases[] = {
        {"6", true, 6.0f},
        {"-1.5", true, -1.5f},
        {"2.", true, 2.0f},
        {".5", true, 0.5f},
        {"1e3", true, 1000.0f},
        {"1E-3", true, 0.001f},
        {" +.5e+2 ", true, 50.0f},
        {"0.1", true, 0.1f},
        {"16777217", true, 16777216.0f},  // correctly rounded, ties to even
        {"16777219", true, 16777220.0f},
        {"3.4028235e38", true, fmax},
        {"1e-50", true, 0.0f},            // below the smallest float: rounds to 0
        {"1.4e-45", true, std::numeric_limits<float>::denorm_min()},
        {"000000000000000000000000000000001.5", true, 1.5f},
        {"3.4028236e38", false, 0},       // overflows to infinity
        {"1e39", false, 0},
        {"-1e39", false, 0},
        {".", false, 0},
        {"", false, 0},
        {"e3", false, 0},
        {"1e", false, 0},
        {"1e+", false, 0},
        {"+", false, 0},
        {"inf", false, 0},
        {"nan", false, 0},
        {"infinity", false, 0},
        {"0x1p3", false, 0},
        {"1.5f", false, 0},
        {"1,5", false, 0},
        {"1.2.3", false, 0},
        {"- 1", false, 0},
        {"1 e3", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        float v = -7.0f;
        int st = -1;
        ctor(c.text.data(), static_cast<int>(c.text.size()), 1, v, st);
        EXPECT_EQ(st == 0, c.ok);
        if (c.ok) {
            // Comparing bytes also tells 0 from -0, which == would treat as equal.
            EXPECT_EQ(std::memcmp(&v, &c.value, sizeof v), 0) << v;
        } else {
            EXPECT_EQ(v, -7.0f);
            EXPECT_EQ(st, zst::badnum);
        }
    }
    float v = 0;
    int st = -1;
    // Start 2 steps over the x, since positions count from 1 here as in ctoi.
    ctor("x2.5", 4, 2, v, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(v, 2.5f);
}

// The count and status start at -1, so a call that leaves them alone is noticed. The record has 32
// floats, more than the codec uses, to leave room for spotting writes past its end.
struct Decoded {
    int status = -1;
    std::string kind, unit;
    int count = -1;
    float rec[32];
};

// Both capacities must stay within 32, the size of the local buffers handed to sdcal.
Decoded decode(const std::string& text, int kindcap = 16, int unitcap = 16) {
    Decoded d;
    for (float& f : d.rec) f = 99.0f;  // to see what is written
    char kind[32], unit[32];
    // The '#' fill marks bytes sdcal did not touch: within the capacity blanks are expected after
    // the name, beyond it the marks must survive.
    std::memset(kind, '#', sizeof kind);
    std::memset(unit, '#', sizeof unit);
    sdcal(text.data(), static_cast<int>(text.size()), kind, kindcap, unit, unitcap, d.count, d.rec, d.status);
    // Takes the whole buffer, not just the name, so that comparing with pad() checks the blanks
    // and the untouched tail as well.
    d.kind.assign(kind, 32);
    d.unit.assign(unit, 32);
    return d;
}

// Builds the expected 32-byte buffer: pad("keV", 16) is keV, 13 blanks and 16 '#'. The text must
// not be longer than cap, nor cap larger than 32, or the unsigned subtractions wrap round.
std::string pad(const std::string& s, int cap) {
    return s + std::string(static_cast<std::size_t>(cap) - s.size(), ' ') + std::string(32 - static_cast<std::size_t>(cap), '#');
}

TEST(Sdcal, DecodesTheForms) {
    struct Case {
        std::string text;
        std::string kind, unit;
        int count;
        std::vector<float> rec;  // the 14 used positions
    };
    // Record positions 0 to 3 hold the coefficients, 4 to 7 their errors and 8 to 13 the corr
    // values. Parts left out of the text come out as 0, so "1 2 3 4 err 0.1 0.2" fills positions 0
    // to 5 and zeroes the rest.
    const Case cases[] = {
        {"linear keV 1 0.5", "linear", "keV", 2, {1, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"poly MeV -0.25", "poly", "MeV", 1, {-0.25f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"  poly\tkeV 1 2 3 4 err 0.1 0.2   ", "poly", "keV", 4, {1, 2, 3, 4, 0.1f, 0.2f, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"linear keV 1 0.5 err 0.3 0.04 corr -1 0 0 0 0 0", "linear", "keV", 2,
         {1, 0.5f, 0, 0, 0.3f, 0.04f, 0, 0, -1, 0, 0, 0, 0, 0}},
        {"poly channels 0 1 corr 1 2 3 4 5 6", "poly", "channels", 2, {0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
        {"poly 0123456789abcdef 1e-3 2.5E+2", "poly", "0123456789abcdef", 2,
         {0.001f, 250, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Decoded d = decode(c.text);
        // Stops the test here, because the remaining fields say nothing useful once decoding has
        // failed.
        ASSERT_EQ(d.status, 0) << last_error();
        EXPECT_EQ(d.kind, pad(c.kind, 16));
        EXPECT_EQ(d.unit, pad(c.unit, 16));
        EXPECT_EQ(d.count, c.count);
        for (int i = 0; i < calrec_used; ++i) EXPECT_EQ(d.rec[i], c.rec[static_cast<std::size_t>(i)]) << i;
        for (int i = calrec_used; i < 32; ++i) EXPECT_EQ(d.rec[i], 99.0f) << i;  // nothing beyond 13
    }
    // No calibration: empty (or blank) text.
    for (std::string empty : {"", "   "}) {
        Decoded d = decode(empty);
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.count, 0);
        EXPECT_EQ(d.kind, pad("", 16));
        for (int i = 0; i < calrec_used; ++i) EXPECT_EQ(d.rec[i], 0.0f);
    }
    // Capacities: blank-filled over them, cut when shorter.
    Decoded d = decode("linear keV 1 2", 4, 20);
    // A name cut to its capacity is not an error: "linear" becomes "line", and the 28 bytes after
    // it keep their marks.
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.kind, std::string("line") + std::string(28, '#'));
    EXPECT_EQ(d.unit, pad("keV", 20));
}

TEST(Sdcal, RefusesMalformedTexts) {
    struct Case {
        std::string text, why;
    };
    // Some limits depend on the kind and the count. Three coefficients would fit the record but
    // not linear, and three errors are too many when there are two coefficients. In "linear keV
    // err 1 2" the numbers belong to err, so no coefficients are counted.
    const Case cases[] = {
        {"cubic keV 1 2", "unknown kind cubic"},
        {"Linear keV 1 2", "unknown kind Linear"},
        {"linear", "no unit"},
        {"linear keV 1", "linear needs 2 coefficients"},
        {"linear keV 1 2 3", "linear needs 2 coefficients"},
        {"poly keV", "poly needs 1 to 4 coefficients"},
        {"poly keV 1 2 3 4 5", "too many values: 5"},
        {"poly 01234567890123456 1", "unit longer than 16 characters"},
        {"linear keV 1 x", "not a number: x"},
        {"linear keV 1 inf", "not a number: inf"},
        {"linear keV 1 1e39", "not a number: 1e39"},
        {"linear keV 1 2 err", "err without values"},
        {"linear keV 1 2 err 1 2 3", "too many values: 3"},
        {"linear keV 1 2 corr 1 2 3 4 5", "corr needs 6 values"},
        {"linear keV 1 2 corr 1 2 3 4 5 6 7", "too many values: 7"},
        {"linear keV 1 2 corr 1 2 3 4 5 6 err 1", "unexpected err"},
        {"linear keV 1 2 err 1 err 2", "unexpected err"},
        {"linear keV err 1 2", "linear needs 2 coefficients"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Decoded d = decode(c.text);
        EXPECT_EQ(d.status, zst::badcal);
        EXPECT_EQ(last_error(), "malformed calibration text: " + c.why);
        // Nothing half-decoded comes out.
        EXPECT_EQ(d.count, 0);
        EXPECT_EQ(d.kind, pad("", 16));
        EXPECT_EQ(d.unit, pad("", 16));
        // A refusal still clears the used positions, replacing the 99 put there by decode(), and
        // leaves those beyond them alone.
        for (int i = 0; i < calrec_used; ++i) EXPECT_EQ(d.rec[i], 0.0f);
        for (int i = calrec_used; i < 32; ++i) EXPECT_EQ(d.rec[i], 99.0f);
    }
}

// Here n carries the capacity in and the text length out, so an empty result means secal set it to
// 0. The capacity must not exceed the 300 bytes of the local buffer.
std::string encode(const std::string& kind, const std::string& unit, int count, const float* rec, int& status,
                   int cap = 256) {
    char text[300];
    int n = cap;
    secal(text, n, kind.data(), static_cast<int>(kind.size()), unit.data(), static_cast<int>(unit.size()), count,
          rec, status);
    return std::string(text, static_cast<std::size_t>(n));
}

TEST(Secal, WritesTheForm) {
    // Positions not listed are 0, and a block of errors or corr values that is entirely 0 is left
    // out of the text.
    float rec[32] = {1, 0.5f};
    int st = -1;
    // Blank-padded names, the form sdcal delivers, lose their trailing blanks in the text.
    EXPECT_EQ(encode("linear          ", "keV             ", 2, rec, st), "linear keV 1 0.5");
    EXPECT_EQ(st, 0);
    // Position 5 is the error of the second coefficient; the zero before it must be written out,
    // or 0.04 would be read back as the first one's error.
    rec[5] = 0.04f;
    EXPECT_EQ(encode("linear", "keV", 2, rec, st), "linear keV 1 0.5 err 0 0.04");
    // Position 13 is the last corr value, and corr needs exactly six, so five zeros come before
    // it.
    rec[13] = -0.25f;
    EXPECT_EQ(encode("linear", "keV", 2, rec, st), "linear keV 1 0.5 err 0 0.04 corr 0 0 0 0 0 -0.25");
    // Values are written with just enough digits to give the same float again: 0.1 stays 0.1, and
    // 1.17549435e-38 needs only 1.1754944e-38.
    float big[32] = {1e20f, -3.4028235e38f, 1.17549435e-38f, 0.1f};
    EXPECT_EQ(encode("poly", "MeV", 4, big, st), "poly MeV 1e+20 -3.4028235e+38 1.1754944e-38 0.1");
    // Positions beyond the count are not part of the calibration.
    float extra[32] = {2, 3, 4, 5, 6, 7, 8, 9};
    // With a count of 1 only position 0 and its error at position 4 are written; the nonzero 3, 4,
    // 5 and 7, 8, 9 are dropped.
    EXPECT_EQ(encode("poly", "keV", 1, extra, st), "poly keV 2 err 6");
}

TEST(Secal, RefusesWhatItCannotWrite) {
    float rec[32] = {1, 2, 3, 4};
    struct Case {
        std::string kind, unit;
        int count;
        std::string why;
    };
    // A blank inside the unit is refused because blanks separate the fields, so "k V" would be
    // read back as unit k followed by V as a value. A unit of blanks alone counts as none.
    const Case cases[] = {
        {"cubic", "keV", 2, "unknown kind cubic"},
        {"", "keV", 2, "unknown kind "},
        {"linear", "keV", 1, "1 coefficients for kind linear"},
        {"linear", "keV", 3, "3 coefficients for kind linear"},
        {"poly", "keV", 0, "0 coefficients for kind poly"},
        {"poly", "keV", 5, "5 coefficients for kind poly"},
        {"poly", "   ", 2, "no unit"},
        {"poly", "k V", 2, "blank in unit"},
        {"poly", "01234567890123456", 2, "unit longer than 16 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + "/" + c.unit);
        int st = -1;
        EXPECT_EQ(encode(c.kind, c.unit, c.count, rec, st), "");
        EXPECT_EQ(st, zst::badcal);
        EXPECT_EQ(last_error(), "cannot encode calibration: " + c.why);
    }
    float nan[32] = {1, std::numeric_limits<float>::quiet_NaN()};
    int st = -1;
    encode("linear", "keV", 2, nan, st);
    EXPECT_EQ(st, zst::badcal);
    EXPECT_EQ(last_error(), "cannot encode calibration: a value is not finite");
    // Too small a buffer: nothing written.
    EXPECT_EQ(encode("linear", "keV", 2, rec, st, 13), "");
    EXPECT_EQ(st, zst::toolong);
    EXPECT_EQ(last_error(), "calibration text of 14 bytes does not fit 13");
    // "linear keV 1 2" is exactly 14 characters, so the capacity needs no extra byte for a
    // terminating zero.
    EXPECT_EQ(encode("linear", "keV", 2, rec, st, 14), "linear keV 1 2");
    EXPECT_EQ(st, 0);
}

// Any finite floats, in any position, come back bit for bit.
TEST(Calibration, RoundTripsSinglePrecisionExactly) {
    // The fixed seed gives the same records in each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // Draws raw bit patterns rather than values from a range, which reaches both signs, very small
    // and very large exponents and denormals. Patterns for infinity and NaN are drawn again, since
    // secal refuses them.
    auto any_float = [&] {
        for (;;) {
            auto bits = static_cast<std::uint32_t>(rng());
            float f;
            std::memcpy(&f, &bits, sizeof f);
            if (std::isfinite(f)) return f;
        }
    };
    std::size_t longest = 0;
    for (int round = 0; round < 20000; ++round) {
        int count = 1 + round % 4;
        float rec[32] = {};
        for (int i = 0; i < count; ++i) rec[i] = any_float();
        // Errors are skipped in one round of three and corr values in one of two, so records occur
        // with both blocks, with either alone and with neither.
        if (round % 3 != 0)
            for (int i = 0; i < count; ++i) rec[4 + i] = any_float();
        if (round % 2 == 0)
            for (int i = 8; i < calrec_used; ++i) rec[i] = any_float();
        // Random bits would hardly ever produce negative zero, whose sign must survive the text
        // too.
        if (round % 50 == 0) rec[0] = -0.0f;
        int st = -1;
        // The count is 2 when round % 4 is 1; half of those rounds, 1, 9, 17 and so on, use
        // linear, which accepts no other count.
        std::string kind = count == 2 && round % 8 == 1 ? "linear" : "poly";
        std::string text = encode(kind, "keV", count, rec, st);
        ASSERT_EQ(st, 0) << last_error();
        longest = std::max(longest, text.size());
        Decoded d = decode(text);
        ASSERT_EQ(d.status, 0) << text;
        ASSERT_EQ(d.count, count);
        // Covers the unused coefficient and error slots too: they are 0 in rec, and decode()
        // filled them with 99 first, so sdcal has to clear them.
        ASSERT_EQ(std::memcmp(d.rec, rec, sizeof(float) * calrec_used), 0) << text;
        // And the text is stable: encoding the decoded record gives it again.
        ASSERT_EQ(encode(kind, "keV", d.count, d.rec, st), text);
    }
    // The longest form (16-character unit, every value with a sign, nine
    // digits and a two-digit exponent: 15 characters) is 4+1+16 + 14*16 + 4+5
    // = 254 characters: it fits the programs' 256-character buffers.
    EXPECT_LE(longest, 254u);
    // The random rounds use the short unit keV, so this record adds the longest unit with each
    // position filled by a negative value.
    float worst[32];
    for (int i = 0; i < calrec_used; ++i) worst[i] = -1.17549435e-38f;
    int st = -1;
    std::string text = encode("poly", "0123456789abcdef", 4, worst, st);
    EXPECT_EQ(st, 0);
    EXPECT_LE(text.size(), 254u);
}

}  // namespace
