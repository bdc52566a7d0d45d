#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fields.h"

TEST(Fields, IntegerField) {
    EXPECT_EQ(ifield(200, 4), " 200");
    EXPECT_EQ(ifield(-999, 4), "-999");
    EXPECT_EQ(ifield(-1000, 4), "****");
    EXPECT_EQ(ifield(10000, 4), "****");
    EXPECT_EQ(ifield(0, 1), "0");
}

TEST(Fields, FixedPointField) {
    struct Case {
        double v;
        int w, d;
        const char* text;
    } cases[] = {
        {19.81981981981982, 8, 4, " 19.8198"},
        {0.5, 6, 4, "0.5000"},
        {-0.5, 6, 4, "-.5000"},      // leading zero dropped: exactly one column too wide
        {-0.5, 7, 4, "-0.5000"},
        {0.25, 5, 4, ".2500"},
        {-0.00001, 6, 4, "0.0000"},  // rounds to zero: no minus sign
        {-0.0, 9, 2, "     0.00"},
        {9.99996, 6, 4, "******"},   // rounds to 10.0000
        {1000.0, 8, 4, "********"},
        {999.99994, 8, 4, "999.9999"},
        {0.125, 5, 2, " 0.12"},      // exact binary tie goes to even
        {0.375, 5, 2, " 0.38"},
        {2.675, 5, 2, " 2.67"},      // the binary value lies below the tie
        {NAN, 6, 4, "******"},
        {INFINITY, 6, 4, "******"},
        {1e300, 13, 2, "*************"},
        {12.0, 9, 2, "    12.00"},
        {-12345.678, 10, 1, "  -12345.7"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffield(c.v, c.w, c.d), c.text) << c.v;
}

TEST(Fields, FreeFormListWrapsBefore80) {
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    intlist l(f);
    for (int i = 0; i < 17; ++i) l.add(1000 + i);
    l.finish();
    l.finish();  // an empty list is one empty line
    std::fclose(f);
    std::string out(buf, size);
    std::free(buf);
    std::string first;
    for (int i = 0; i < 16; ++i) {
        first += ' ';  // not " " + std::to_string(): GCC 12 -O3 warns falsely (-Wrestrict)
        first += std::to_string(1000 + i);
    }
    EXPECT_EQ(out, first + "\n 1016\n\n");
}

// Every field is printf's "%.*f" text, right-aligned, with a minus sign only
// where a digit is not zero: compared with printf itself over values of every
// scale, binary ties at each number of decimals and their neighbours.
TEST(Fields, FixedPointFieldIsPrintfsText) {
    const auto printed = [](double v, int d) {
        char buf[128];
        int n = std::snprintf(buf, sizeof buf, "%.*f", d, v);
        std::string s(buf, static_cast<std::size_t>(n));
        if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
        return std::string(40 - s.size(), ' ') + s;
    };
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<double> values = {0.0, -0.0, 0x1p30, -0x1p30, std::nextafter(0x1p30, 0.0), 5e-324, 1e-30, 0.5, 1.5,
                                  2.5, -2.5, 0.05, 0.005, 999999999.5, 1073741823.5};
    for (int d = 0; d <= 10; ++d)
        for (int k = 1; k <= 2000; ++k) {
            const double tie = (2.0 * k + 1.0) / (2.0 * std::pow(10.0, d));  // near a tie, often one in binary
            for (double t : {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1.0), static_cast<double>(k) / 1024.0})
                values.push_back(t);
        }
    for (int i = 0; i < 50000; ++i) {
        // Random bits of every exponent from 2^-40 to 2^34, either sign.
        const double mant = static_cast<double>(next() >> 11) * 0x1p-53;
        const int exp = static_cast<int>(next() % 75) - 40;
        values.push_back(std::ldexp(mant, exp) * ((next() & 1) ? -1.0 : 1.0));
    }
    int wrong = 0;
    for (double v : values)
        for (int d = 0; d <= 10; ++d)
            if (ffield(v, 40, d) != printed(v, d) && ++wrong <= 10)
                ADD_FAILURE() << "value " << v << " (" << std::hexfloat << v << std::defaultfloat << ") with " << d
                              << " decimals: " << ffield(v, 40, d) << " against printf's " << printed(v, d);
    EXPECT_EQ(wrong, 0);
}
