// Resources: what an input costs must not grow with parts of it that are
// never used. A text file whose first byte is already bad is refused at once,
// whatever follows it.
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>

#include "reltest.h"

namespace {

// The text reader keeps no more of a file than one piece: a huge file is
// refused at its first bad byte without being read whole.
class Resources : public Reliability {};

TEST_F(Resources, TextFileRefusedAtItsFirstBadByteWithoutReadingItWhole) {
    write_file("huge.txt", "x");
    std::filesystem::resize_file(dir() / "huge.txt", std::uintmax_t{512} << 20);
    const pid_t pid = start({"textload", "-from", "huge.txt", "-to", "a"}, "out.txt");
    int ws = 0;
    rusage ru{};
    while (wait4(pid, &ws, 0, &ru) < 0) ASSERT_EQ(errno, EINTR);
    ASSERT_TRUE(WIFEXITED(ws)) << "killed by signal " << (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
    EXPECT_EQ(read_file("out.txt"), "bad count in huge.txt at line 1               \n");
    EXPECT_EQ(WEXITSTATUS(ws), 8);
    const long mib = ru.ru_maxrss / 1024;  // kilobytes on Linux
    EXPECT_LT(mib, 256) << "MiB of memory to refuse a 512 MiB file at its first byte";
}

}  // namespace
