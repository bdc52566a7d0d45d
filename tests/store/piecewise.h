// The counts of a large spectrum are written once, whatever moves them in
// pieces: copy, rename and a copy from another experiment (transfer's) each
// open the counts of the new spectrum once and hand the database its bytes
// once (scountstats, zelktest.h), where one write per piece of 65536 counts
// reopened them each time, and on a server replaced the whole bytea each
// time: bytes that grew with the square of the size. Run by store_test.cpp
// on a file and by server_test.cpp on a server, on the experiment that
// ZELK_EXPERIMENT names, connected.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zelk.h"
#include "zelkadmin.h"
#include "rawfile.h"
#include "zelktest.h"

inline void expect_counts_written_once() {
    // Two rows, each a few counts longer than 8 pieces.
    const std::int32_t n = 8 * 65536 + 3, rows = 2;
    const long long bytes = 4LL * n * rows;
    std::vector<std::int32_t> c(static_cast<std::size_t>(n) * rows);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::int32_t>(i % 1009) - 500;
    int st = -1;
    swbegin(st);
    ASSERT_EQ(st, 0);
    sid id = 0;
    sdef(id, sshape{-7, n, 3, rows, 4}, "big", 3, st);
    ASSERT_EQ(st, 0);
    swrite(id, -7, n, 3, rows, c.data(), 4, st);
    ASSERT_EQ(st, 0);
    sid none = 0;
    sname(none, "", 0, st);
    ASSERT_EQ(st, 0);

    const auto same = [&](const char* name) {
        sid got = 0;
        sname(got, name, static_cast<int>(std::char_traits<char>::length(name)), st);
        ASSERT_EQ(st, 0) << name;
        std::vector<std::int32_t> back(c.size());
        sread(got, -7, n, 3, rows, back.data(), 4, st);
        ASSERT_EQ(st, 0);
        EXPECT_TRUE(back == c) << name;
        std::int32_t lo = 0, hi = 0;
        srmax(got, lo, hi, st);
        EXPECT_EQ(lo, -500);
        EXPECT_EQ(hi, 508);
    };
    // Each way of moving the counts, against the hook's figures.
    const char* dir = std::getenv("ZELK_EXPERIMENT");
    ASSERT_NE(dir, nullptr);
    sother source(dir, false, st);
    ASSERT_EQ(st, 0);
    struct way {
        const char* what;
        const char* made;
    };
    for (const way w : {way{"copy", "copied"}, way{"rename", "renamed"}, way{"copy from", "fetched"}}) {
        const scountwrites before = scountstats();
        sid from = 0, made = 0;
        sname(from, w.what[0] == 'r' ? "copied" : "big", w.what[0] == 'r' ? 6 : 3, st);
        ASSERT_EQ(st, 0);
        const std::string to = w.made;
        if (std::string(w.what) == "copy") scopy(from, to.data(), static_cast<int>(to.size()), made, st);
        else if (std::string(w.what) == "rename") srename(from, to.data(), static_cast<int>(to.size()), st);
        else scopyfrom(source, from, to.data(), static_cast<int>(to.size()), made, st);
        ASSERT_EQ(st, 0) << w.what << ": " << last_error();
        const scountwrites after = scountstats();
        EXPECT_EQ(after.opened - before.opened, 1) << w.what;
        EXPECT_EQ(after.bytes - before.bytes, bytes) << w.what;
        sname(none, "", 0, st);
        ASSERT_EQ(st, 0);
        same(w.made);
    }
    // The rename left no "copied".
    sname(none, "copied", 6, st);
    EXPECT_EQ(st, zst::notfound);
}
