#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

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
