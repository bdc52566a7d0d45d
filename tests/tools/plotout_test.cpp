// End-to-end tests of where zelk plot writes its picture: over a regular
// file only through a complete new file, into anything else directly, and
// "-" to standard output; a failed write is a failed command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;

class PlotOut : public E2E {
protected:
    void SetUp() override {
        E2E::SetUp();
        make_spectrum("raw", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        auto r = run({"zelk", "plot", "raw", "-o", "want.svg"});
        ASSERT_EQ(r.status, 0) << r.err;
        picture = read_file("want.svg");
        fs::remove(dir() / "want.svg");
    }
    // The names in the working folder, the experiment's files left out.
    std::vector<std::string> names() {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(dir())) {
            const std::string n = e.path().filename().string();
            if (n.rfind("experiment.db", 0) != 0) v.push_back(n);
        }
        std::sort(v.begin(), v.end());
        return v;
    }
    std::string picture;
};

TEST_F(PlotOut, DashIsStandardOutput) {
    auto r = run({"zelk", "plot", "raw", "-o", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, picture);
    EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(PlotOut, RegularFileReplacedWithItsPermissions) {
    write_file("p.svg", "old");
    fs::permissions(dir() / "p.svg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto r = run({"zelk", "plot", "raw", "-o", "p.svg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("p.svg"), picture);
    EXPECT_EQ(fs::status(dir() / "p.svg").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names(), std::vector<std::string>{"p.svg"});
}

TEST_F(PlotOut, SymbolicLinkStaysAndItsTargetIsWritten) {
    write_file("target.svg", "old");
    fs::create_symlink("target.svg", dir() / "link.svg");
    auto r = run({"zelk", "plot", "raw", "-o", "link.svg"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir() / "link.svg"));
    EXPECT_EQ(read_file("target.svg"), picture);
    EXPECT_EQ(names(), (std::vector<std::string>{"link.svg", "target.svg"}));
}

TEST_F(PlotOut, PipeIsWrittenDirectly) {
    const std::string fifo = (dir() / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end is open before the plot starts; the picture fits the
    // pipe's buffer, so no reader thread is needed.
    const int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rfd, 0);
    auto r = run({"zelk", "plot", "raw", "-o", "pipe"});
    std::string got;
    char buf[4096];
    for (ssize_t k; (k = ::read(rfd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(k));
    ::close(rfd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, picture);
    EXPECT_TRUE(fs::is_fifo(dir() / "pipe"));
}

TEST_F(PlotOut, ReadOnlyFileIsRefused) {
    write_file("ro.svg", "old");
    fs::permissions(dir() / "ro.svg", fs::perms::owner_read);
    std::vector<std::string> argv{"zelk", "plot", "raw", "-o", "ro.svg"};
    if (geteuid() == 0) {
        // Root writes whatever the permissions say; without this capability
        // it cannot.
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv to run without root's override";
        argv[0] = program_path("zelk");
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-dac_override", "--"});
    }
    auto r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: plot: cannot write ro.svg: Permission denied\n");
    EXPECT_EQ(read_file("ro.svg"), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"ro.svg"});
}

TEST_F(PlotOut, FailedWriteIsAFailureAndLeavesNothing) {
    // A picture of every channel of a long spectrum is larger than the file
    // size limit below (34 KiB, room enough for reading the experiment).
    std::vector<std::int64_t> counts(16384);
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<std::int64_t>(i * 7919 % 1000);
    make_spectrum("long", 0, counts);
    write_file("p.svg", "old");
    auto r = run({"/bin/sh", "-c", "ulimit -f 68; exec \"$0\" \"$@\"", program_path("zelk"), "plot", "long", "-o",
                  "p.svg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: plot: cannot write p.svg: File too large\n");
    EXPECT_EQ(read_file("p.svg"), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"p.svg"});
}

TEST_F(PlotOut, PlotsToOnePathAtOnceEachSucceed) {
    auto r = run({"/bin/sh", "-c",
                  "for i in 1 2 3 4 5 6 7 8; do (\"$0\" plot raw -o p.svg || echo failed) & done; wait",
                  program_path("zelk")});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("p.svg"), picture);
    EXPECT_EQ(names(), std::vector<std::string>{"p.svg"});
}

}  // namespace
