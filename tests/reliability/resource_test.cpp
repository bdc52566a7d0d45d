// Resources: what an input costs must not grow with parts of it that are
// never used. A text file whose first byte is already bad is refused at once,
// whatever follows it; an spe file is read only as far as its records. A
// limit on file size makes a writer fail like a full disk, never kills it.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "reltest.h"
#include "spefile.h"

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

// What follows the records of an spe file is never read: a valid file with a
// tail of 2 GiB imports quickly in little memory.
TEST_F(Resources, SpeFileReadOnlyAsFarAsItsRecords) {
    write_file("tail.spe", spefile::make("tailed", {1.0f, 2.0f, 3.0f}));
    std::filesystem::resize_file(dir() / "tail.spe", std::uintmax_t{2} << 30);
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = start({"recload", "-from", "tail.spe", "-to", "t"}, "out.txt");
    int ws = 0;
    rusage ru{};
    while (wait4(pid, &ws, 0, &ru) < 0) ASSERT_EQ(errno, EINTR);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << read_file("out.txt");
    EXPECT_EQ(counts_of("t"), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_LT(ru.ru_maxrss / 1024, 64) << "MiB of memory for an spe file of three counts";
    EXPECT_LT(seconds, 10.0) << "seconds for an spe file of three counts";
}

// Every writer under a file-size limit too small for its work: not killed
// by SIGXFSZ (nothing here ignores it for them), but failed with a message.
TEST_F(Resources, WritersUnderAFileSizeLimitFailInsteadOfBeingKilled) {
    if (on_server()) GTEST_SKIP() << "the limit is on the experiment file";
    std::string many;
    for (int i = 0; i < 16000; ++i) many += std::to_string(100000 + i) + "\n";
    write_file("many.txt", many);
    ASSERT_EQ(run({"textload", "-from", "many.txt", "-to", "m"}).status, 0);
    const std::vector<std::vector<std::string>> writers = {
        {"textload", "-from", "many.txt", "-to", "b"},
        {"textload-batch", ".", "d", "many.txt", "b"},
        {"countsum", "-result", "r", "-spectra", "m", "m"},
        {"zelk", "plot", "m", "-o", "m.svg"},
    };
    for (const auto& w : writers) {
        std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -f 8; exec \"$0\" \"$@\"", program_path(w[0])};
        argv.insert(argv.end(), w.begin() + 1, w.end());
        const auto r = run(argv);
        EXPECT_GT(r.status, 0) << w[0];
        EXPECT_LT(r.status, 128) << w[0] << " was killed";
        EXPECT_NE(r.out + r.err, "") << w[0] << " said nothing";
    }
}

}  // namespace
