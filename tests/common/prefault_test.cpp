#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "prefault.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Every page the range touches is mapped by the call, and no other (which
// pages of a fresh mapping are in memory, as the system sees it: counting
// the process's faults would count a sanitizer's too).
TEST(Prefault, MapsThePagesOfTheRange) {
    const long page = sysconf(_SC_PAGESIZE);
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool can = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    const int why = errno;
    munmap(probe, page);
    if (!can) GTEST_SKIP() << "this system maps no pages ahead (errno " << why << ")";

    char* p = static_cast<char*>(mmap(nullptr, 8 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[page] = 7;
    prefault(p + 100, 4 * page);  // pages 0 to 4
    prefault(p + 6 * page, 0);    // none
    unsigned char in[8] = {};
    ASSERT_EQ(mincore(p, 8 * page, in), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(in[i] & 1, i <= 4 ? 1 : 0) << "page " << i;
    EXPECT_EQ(p[page], 7);  // mapped, not written
    munmap(p, 8 * page);
}
