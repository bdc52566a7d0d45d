/*
 * Checks the lookup of "-key value" arguments and the small text helpers beside it. Each Args
 * replaces the process-wide arguments and clears the walk in fsargs, and look then asks for one
 * key. Successive lookups in a test depend on each other, because repeating a key continues its
 * walk, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {
// Sets the process arguments to `args` (program name first) and resets the
// walk state, as at the start of a program.
class Args {
public:
    // The pointers lead into store_, not into the moved-from parameter, and a null ends them as in
    // argv. A second Args in a test takes over from the first; nothing is restored at the end.
    explicit Args(std::vector<std::string> args) : store_(std::move(args)) {
        for (auto& a : store_) ptrs_.push_back(a.data());
        ptrs_.push_back(nullptr);
        setargs(static_cast<int>(store_.size()), ptrs_.data());
        fsargs = {};
    }

private:
    std::vector<std::string> store_;
    std::vector<char*> ptrs_;
};

struct Lookup {
    int status;
    std::string value;
};

// Status 2 means a value was found, possibly an empty one. The '#' fill and the length -7 make
// output that was never set stand out.
Lookup look(const std::string& key, int cap = 132) {
    std::string buf(static_cast<std::size_t>(cap), '#');
    int len = -7, status = 0;
    fsarg(std::string_view(key), buf.data(), cap, len, status);
    if (status != 2) return {status, ""};
    return {status, buf.substr(0, static_cast<std::size_t>(len))};
}
}  // namespace

TEST(Options, FirstOccurrenceAndTrailingOption) {
    Args a({"p", "-from", "a", "-from", "b"});
    EXPECT_EQ(look("from").value, "a");
    Args b({"p", "-to", "x", "-from"});
    EXPECT_EQ(look("from").status, -1);
    EXPECT_EQ(fsargs.keypos, 0);
}

TEST(Options, OnlyTheExactKeyMatches) {
    for (const char* arg : {"-FROM", "-fro", "-fromx", "--from", " -from", "-"}) {
        Args a({"p", arg, "v"});
        EXPECT_EQ(look("from").status, -1) << arg;
    }
    Args a({"p", "-from  \t", "v"});
    EXPECT_EQ(look("from").value, "v");
}

TEST(Options, WalkReturnsFollowingArgumentsWhateverTheyAre) {
    Args a({"p", "-to", "-from", "x"});
    EXPECT_EQ(look("from").value, "x");
    // keypos is the index of the matched key, here 2, even though that argument also follows
    // "-to".
    EXPECT_EQ(fsargs.keypos, 2);
    EXPECT_EQ(look("to").value, "-from");

    Args b({"p", "-limit", "10", "20"});
    EXPECT_EQ(look("limit").value, "10");
    EXPECT_EQ(look("limit").value, "20");
    EXPECT_EQ(look("limit").status, -1);
    // An exhausted walk stays exhausted; asking again does not start over.
    EXPECT_EQ(look("limit").status, -1);

    Args c({"p", "-limit", "-5", "12"});
    EXPECT_EQ(look("limit").value, "-5");
    EXPECT_EQ(look("limit").value, "12");
}

TEST(Options, OtherKeysMoveOrKeepTheWalk) {
    Args a({"p", "-limit", "1", "2", "-to", "t"});
    EXPECT_EQ(look("limit").value, "1");
    EXPECT_EQ(look("nothere").status, -1);  // walk stays on limit
    EXPECT_EQ(look("limit").value, "2");
    EXPECT_EQ(look("to").value, "t");
    EXPECT_EQ(look("limit").value, "1");  // starts over
}

TEST(Options, EmptyValueAndLongArguments) {
    Args a({"p", "-to", "   ", "-x", std::string(200, 'n')});
    auto r = look("to");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.value, "");
    // The value stops at 128 characters although look offers room for 132.
    EXPECT_EQ(look("x").value, std::string(128, 'n'));
    // A value cut to a small buffer never writes past it.
    Args b({"p", "-w", "123456789012"});
    std::string buf(12, '#');
    int len = 0, st = 0;
    fsarg("w", 1, buf.data(), 8, len, st);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(buf, "12345678####");
}

TEST(Options, FindargAndCountargs) {
    Args a({"prog", "one"});
    EXPECT_EQ(countargs(), 1);
    char buf[6];
    findarg(1, buf, 6);
    // Results are padded with blanks to the full size, with no terminating null.
    EXPECT_EQ(std::string(buf, 6), "one   ");
    findarg(2, buf, 6);
    EXPECT_EQ(std::string(buf, 6), "      ");
    findarg(-1, buf, 6);
    EXPECT_EQ(std::string(buf, 6), "      ");
    findarg(0, buf, 3);
    EXPECT_EQ(std::string(buf, 3), "pro");
}

TEST(Options, SiglenAndTrimit) {
    EXPECT_EQ(siglen("ab \t\x01\n"), 2);
    EXPECT_EQ(siglen("   "), 0);
    // A byte above 127 counts as text, even where char is signed.
    EXPECT_EQ(siglen("\xe9"), 1);
    char out[4];
    trimit("   5", 4, out, 4);
    EXPECT_EQ(std::string(out, 4), "5   ");
    trimit("   ", 3, out, 4);
    EXPECT_EQ(std::string(out, 4), "    ");
    trimit("  abcdef", 8, out, 4);
    EXPECT_EQ(std::string(out, 4), "abcd");
}
