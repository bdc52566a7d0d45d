#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "prefault.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

long minorfaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

}  // namespace

// Every page the range touches is mapped by the call, and no other.
TEST(Prefault, MapsThePagesOfTheRange) {
    const long page = sysconf(_SC_PAGESIZE);
    char* p = static_cast<char*>(mmap(nullptr, 8 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    if (madvise(p + 7 * page, page, MADV_POPULATE_WRITE) != 0) {
        munmap(p, 8 * page);
        GTEST_SKIP() << "this system maps no pages ahead (errno " << errno << ")";
    }
    p[page] = 7;
    prefault(p + 100, 4 * page);  // pages 0 to 4
    prefault(p + 6 * page, 0);    // none
    const long before = minorfaults();
    for (int i = 0; i <= 4; ++i) p[i * page + 1] = 1;
    EXPECT_EQ(minorfaults() - before, 0);
    EXPECT_EQ(p[page], 7);  // mapped, not written
    const long after = minorfaults();
    p[5 * page] = 1;
    p[6 * page] = 1;
    EXPECT_EQ(minorfaults() - after, 2);
    munmap(p, 8 * page);
}
