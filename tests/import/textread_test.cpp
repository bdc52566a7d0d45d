// The text reader's parsing, on data in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textread.h"

namespace {

struct parsed {
    textresult r;
    std::vector<std::int32_t> counts;
};

parsed parse(const std::string& text, bool xy) {
    // One element more than the reader may use, to catch a write past it.
    std::vector<std::int32_t> table(import_max + 1, 0x5a5a5a5a);
    parsed p;
    p.r = xy ? parsexy(text.data(), text.size(), table.data())
             : parsey(text.data(), text.size(), table.data());
    EXPECT_EQ(table[import_max], 0x5a5a5a5a) << "wrote past the table";
    p.counts.assign(table.begin(), table.begin() + p.r.n);
    return p;
}

struct goodcase {
    const char* text;
    std::int32_t first;
    std::vector<std::int32_t> counts;
};

struct badcase {
    const char* text;
    textfail fail;
    std::int32_t record;
};

TEST(ParseY, ReadsTheFirstItemOfEachNonEmptyLine) {
    const goodcase cases[] = {
        {"1\n2\n3\n", 0, {1, 2, 3}},
        {"1\n2\n3", 0, {1, 2, 3}},  // no line end at the end
        {"\n\n  5 \n\n\t7\n\n \n", 0, {5, 7}},
        {"17 23 99\n4\n", 0, {17, 4}},
        {"12abc\n", 0, {12}},
        {"5,6\n", 0, {5}},
        {"5/\n", 0, {5}},  // a slash after the digits ends the item like any character
        {"+5\n-7\n0\n-0\n", 0, {5, -7, 0, 0}},
        {"2147483647\n-2147483648\n", 0, {2147483647, -2147483647 - 1}},
        {"00000000000000000012\n", 0, {12}},
        {"1\r\n2\r\n\r\n3\r\n", 0, {1, 2, 3}},
        {"1\r2\r3\r", 0, {1, 2, 3}},  // a lone carriage return ends a line too
        {"4 x\r5 y\n6", 0, {4, 5, 6}},
    };
    for (const auto& c : cases) {
        auto p = parse(c.text, false);
        EXPECT_EQ(p.r.fail, textfail::none) << c.text;
        EXPECT_EQ(p.r.first, c.first) << c.text;
        EXPECT_EQ(p.counts, c.counts) << c.text;
    }
}

TEST(ParseY, RefusesBadItemsWithTheirRecordNumber) {
    const badcase cases[] = {
        {"12.5\n", textfail::bad, 1},
        {"1e3\n", textfail::bad, 1},
        {"1\n2\n1E3\n", textfail::bad, 3},
        {"1\n\n\n2\n\n7d0\n", textfail::bad, 3},  // blank lines are not records
        {"1\n2q5\n", textfail::bad, 2},
        {"1\n2D5\n", textfail::bad, 2},
        {"4\n3*5\n", textfail::bad, 2},  // repeat form
        {"12-\n", textfail::bad, 1},     // sign after the digits
        {"12+3\n", textfail::bad, 1},
        {",5\n", textfail::bad, 1},  // empty item
        {"/\n", textfail::bad, 1},
        {"-\n", textfail::bad, 1},
        {"+ 5\n", textfail::bad, 1},
        {"abc\n", textfail::bad, 1},
        {"2147483648\n", textfail::bad, 1},
        {"1\n-2147483649\n", textfail::bad, 2},
        {"99999999999999999999999\n", textfail::bad, 1},
        {"", textfail::empty, 1},
        {"\n \n\t\n\r\n", textfail::empty, 1},
    };
    for (const auto& c : cases) {
        auto p = parse(c.text, false);
        EXPECT_EQ(p.r.fail, c.fail) << c.text;
        if (c.fail == textfail::bad) {
            EXPECT_EQ(p.r.record, c.record) << c.text;
        }
    }
}

std::string values(int n, const char* sep = "\n") {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::to_string(i) + sep;
    return s;
}

TEST(ParseY, HoldsAtMost16384Counts) {
    auto p = parse(values(16384) + "\n\n", false);
    ASSERT_EQ(p.r.fail, textfail::none);
    ASSERT_EQ(p.r.n, 16384);
    EXPECT_EQ(p.counts[16383], 16383);

    EXPECT_EQ(parse(values(16385), false).r.fail, textfail::toomany);
    // The 16385th item is judged before the table's room.
    auto bad = parse(values(16384) + "x\n", false);
    EXPECT_EQ(bad.r.fail, textfail::bad);
    EXPECT_EQ(bad.r.record, 16385);
}

TEST(ParseXY, ReadsConsecutivePairsFromAnyChannel) {
    const goodcase cases[] = {
        {"5 10\n6 11\n7 12\n", 5, {10, 11, 12}},
        {"-3 1\n-2 2\n-1 3\n0 4\n1 5", -3, {1, 2, 3, 4, 5}},
        {"5,10\n6 , 11\n7\t,\t12\n", 5, {10, 11, 12}},
        {"\n5\n\n10\n6 11\n", 5, {10, 11}},  // a pair spread over lines
        {"5 10 junk 99\n6 11\n", 5, {10, 11}},
        {"5 10\n6\n", 5, {10}},         // lone channel at the end is dropped
        {"5 10\n6 ,\n\n", 5, {10}},     // so is one with its comma
        {"100 7\r\n101 8\r\n", 100, {7, 8}},
        {"2147483647 1\n", 2147483647, {1}},
        {"-2147483648 -2147483648\n", -2147483647 - 1, {-2147483647 - 1}},
    };
    for (const auto& c : cases) {
        auto p = parse(c.text, true);
        EXPECT_EQ(p.r.fail, textfail::none) << c.text;
        EXPECT_EQ(p.r.first, c.first) << c.text;
        EXPECT_EQ(p.counts, c.counts) << c.text;
    }
}

TEST(ParseXY, RefusesBadPairsAndGaps) {
    const badcase cases[] = {
        {"5 10\n6 11\n8 12\n", textfail::nonconsecutive, 3},
        {"5 1\n5 2\n", textfail::nonconsecutive, 2},
        {"5 1\n\n\n4 2\n", textfail::nonconsecutive, 2},
        // No wrap-around past the largest channel.
        {"2147483647 1\n-2147483648 2\n", textfail::nonconsecutive, 2},
        {"5,,10\n", textfail::bad, 1},
        {"5 x\n", textfail::bad, 1},
        {"5abc 10\n", textfail::bad, 1},
        {"5.0 10\n", textfail::bad, 1},
        {"1 1\n\n2 10.5\n", textfail::bad, 2},
        {"1 1\n2 2\n3 3*4\n", textfail::bad, 3},
        {"1 1\n2 /\n", textfail::bad, 2},
        {"1 2147483648\n", textfail::bad, 1},
        {"x\n", textfail::bad, 1},
        {"7.5", textfail::bad, 1},
        {"5\n", textfail::empty, 1},
        {"\n\n", textfail::empty, 1},
    };
    for (const auto& c : cases) {
        auto p = parse(c.text, true);
        EXPECT_EQ(p.r.fail, c.fail) << c.text;
        if (c.fail != textfail::empty) {
            EXPECT_EQ(p.r.record, c.record) << c.text;
        }
    }
}

TEST(ParseXY, HoldsAtMost16384Pairs) {
    std::string text;
    for (int i = 0; i < 16384; ++i) text += std::to_string(i - 10) + " " + std::to_string(i) + "\n";
    auto p = parse(text + "16374\n", true);  // plus a lone channel
    ASSERT_EQ(p.r.fail, textfail::none);
    EXPECT_EQ(p.r.first, -10);
    EXPECT_EQ(p.r.n, 16384);
    EXPECT_EQ(parse(text + "16374 1\n", true).r.fail, textfail::toomany);
}

TEST(TextMessage, NamesTheFileAndPadsTheRecordNumber) {
    textresult r;
    r.fail = textfail::bad;
    r.record = 3;
    EXPECT_EQ(textmessage(r, "f.txt  ", 7, false), "bad count in f.txt at line 3" + std::string(15, ' '));
    EXPECT_EQ(textmessage(r, "f.txt", 5, true),
              "bad channel or count in f.txt at line 3" + std::string(15, ' '));
    r.fail = textfail::nonconsecutive;
    r.record = 16384;
    EXPECT_EQ(textmessage(r, "d/x", 3, true),
              "non-consecutive channel number in d/x at line 16384" + std::string(11, ' '));
    r.fail = textfail::empty;
    EXPECT_EQ(textmessage(r, "e.txt", 5, false), "no counts at all in e.txt");
    r.fail = textfail::toomany;
    EXPECT_EQ(textmessage(r, "e.txt", 5, false), "more than 16384 counts");
}

}  // namespace

// The file comes in pieces of any size: every way of cutting it gives the
// result of the whole file, and a decided result needs no further piece.
TEST(TextParser, PiecesGiveTheResultOfTheWholeFile) {
    std::vector<std::string> files = {
        "17 23 99\n\n12abc\n-5\n+6\n",
        "5 10\n6,11\n7\n12\n8 , 13 tail\n9",      // xy: pair over two lines, lone channel
        "1\n2\n12.5\n3\n",
        "2147483647\n-2147483648\n2147483648\n",
        "100 1\n101 2\n103 3\n",
        "5,,10\n",
        "-\n",
        "   \n\t\r\n",
        "42",
    };
    // Long runs of plain lines, with the forms a quick path must leave alone.
    std::string longer;
    const char* forms[] = {"123\n", "999999999\n", "1000000000\n", "-5\n", " 7\n", "8 9\n", "\n", "12\r\n", "0\n"};
    for (int i = 0; i < 300; ++i) longer += forms[(i * 7) % 9];
    files.push_back(longer);
    files.push_back(longer + "12.5\n" + longer);
    files.push_back(std::string(200, '5') + "\n");
    for (const auto& f : files) {
        for (bool xy : {false, true}) {
            std::vector<std::int32_t> whole(import_max + 1, -7), cut(import_max + 1, -7);
            const textresult w = xy ? parsexy(f.data(), f.size(), whole.data()) : parsey(f.data(), f.size(), whole.data());
            for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{37}, f.size()}) {
                std::fill(cut.begin(), cut.end(), -7);
                textparser t(xy, cut.data());
                for (std::size_t at = 0; at < f.size(); at += step)
                    if (!t.feed(f.data() + at, std::min(step, f.size() - at))) break;
                const textresult c = t.finish();
                EXPECT_EQ(static_cast<int>(c.fail), static_cast<int>(w.fail)) << f << " step " << step;
                EXPECT_EQ(c.first, w.first) << f;
                EXPECT_EQ(c.n, w.n) << f;
                EXPECT_EQ(c.record, w.record) << f;
                EXPECT_EQ(cut, whole) << f;
            }
        }
    }
    // A bad first item decides: the rest of the file is never needed.
    std::int32_t counts[import_max + 1];
    textparser t(false, counts);
    EXPECT_FALSE(t.feed("x", 1));
    EXPECT_EQ(t.finish().fail, textfail::bad);
}

// A line is refused where it passes maxline characters, unless an item before
// that point decided the answer; however the input is cut into pieces.
TEST(TextParser, LongLinesAreRefusedWhereTheyPassTheLimit) {
    const std::string blanks(maxline, ' ');
    struct tc {
        std::string text;
        textfail fail;
        std::vector<std::int32_t> counts;
    };
    const std::vector<tc> cases = {
        {blanks + " ", textfail::longline, {}},
        // std::string("7").append(...): "7" + string warns falsely at -O3 on GCC 12 (-Wrestrict).
        {std::string("7").append(blanks, 1) + "\n8\n", textfail::none, {7, 8}},  // exactly maxline
        {std::string("7").append(blanks, 1) + "\r8\r", textfail::none, {7, 8}},
        {"1\n" + blanks.substr(0, maxline / 2) + "x" + blanks, textfail::bad, {1}},  // bad before the limit
        {"1\n" + blanks + "  x", textfail::longline, {1}},                     // bad only past it
        {"1\n" + std::string(maxline + 1, '9'), textfail::longline, {1}},     // an endless item
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{4096}, std::size_t{65536}, c.text.size()}) {
            std::vector<std::int32_t> counts(import_max + 1, -7);
            textparser t(false, counts.data());
            for (std::size_t at = 0; at < c.text.size(); at += step)
                if (!t.feed(c.text.data() + at, std::min(step, c.text.size() - at))) break;
            const textresult r = t.finish();
            EXPECT_EQ(static_cast<int>(r.fail), static_cast<int>(c.fail)) << c.text.size() << " step " << step;
            EXPECT_EQ(std::vector<std::int32_t>(counts.begin(), counts.begin() + r.n), c.counts);
        }
    }
}
