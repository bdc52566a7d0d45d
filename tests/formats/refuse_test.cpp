// Bad detector files are refused, every case in one process: every file of
// malformed/, an empty file, and each sample cut at 16 lengths, through
// zelk import's own core (tool::importplan, as cmd_import calls it). Each
// refusal is a failure of status 1 whose message, the line zelk prints
// after "zelk: ", is one line naming the file; the experiment stays as it
// was (a spectrum imported before keeps its counts, nothing is added).
// refuse_test.py runs a few of these cases through the program itself.
//
// CSV samples are not cut: a CSV has no declared length, so a cut at a line
// end is a shorter valid file, and a cut inside a number another number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "import.h"
#include "storeio.h"
#include "tool.h"
#include "zelk.h"
#include "zelkadmin.h"
#include "zelktest.h"

#ifndef FORMATS_DATA_DIR
#error "FORMATS_DATA_DIR must name tests/data/formats"
#endif

namespace {

namespace fs = std::filesystem;
constexpr int cuts = 16;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return std::move(s).str();
}

// The experiment as "zelk list" and "zelk get" would show it: every name and
// shape, and the counts of `keep`.
std::string experiment() {
    std::string all;
    int st = 1;
    slist(
        [&](sid id, std::string_view name, const sshape& sh) {
            all.append(name).append(" ").append(std::to_string(sh.first1)).append(" ");
            all.append(std::to_string(sh.count1)).append("\n");
            if (name != "keep") return;
            std::vector<std::int32_t> c(static_cast<std::size_t>(sh.count1));
            int rst = 1;
            sread(id, sh.first1, sh.count1, 0, 0, c.data(), 4, rst);
            for (auto v : c) all.append(std::to_string(v)).append(",");
            all.append(" read ").append(std::to_string(rst)).append("\n");
        },
        st);
    return all + "status " + std::to_string(st);
}

struct refusal {
    std::string what;  // as the failure names the case
    tool::importfile file;
};

std::vector<refusal> cases(const fs::path& tmp) {
    const fs::path data = FORMATS_DATA_DIR;
    std::vector<refusal> all;
    all.push_back({"empty file", {(tmp / "empty.spe").string(), ""}});
    std::vector<fs::path> malformed;
    for (const auto& e : fs::directory_iterator(data / "malformed")) malformed.push_back(e.path());
    std::sort(malformed.begin(), malformed.end());
    // Each case is written to the temporary folder and imported from there.
    for (const auto& p : malformed)
        all.push_back({"malformed/" + p.filename().string(), {(tmp / p.filename()).string(), slurp(p)}});
    std::vector<fs::path> samples;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        if (!e.is_regular_file()) continue;
        const fs::path rel = fs::relative(e.path(), data);
        if (rel.has_parent_path() == false || *rel.begin() == "malformed") continue;
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".csv") continue;
        samples.push_back(e.path());
    }
    std::sort(samples.begin(), samples.end());
    for (const auto& p : samples) {
        const std::string whole = slurp(p);
        for (int i = 1; i <= cuts; ++i) {
            const std::size_t size = whole.size() * static_cast<std::size_t>(i) / (cuts + 1);
            const std::string name = p.stem().string() + "-" + std::to_string(size) + p.extension().string();
            all.push_back({fs::relative(p, data).string() + " cut to " + std::to_string(size) + " bytes",
                           {(tmp / name).string(), whole.substr(0, size)}});
        }
    }
    return all;
}

// The temporary folder of one test, removed however the test ends.
struct tmpdir {
    fs::path path;
    tmpdir() {
        std::string t = (fs::temp_directory_path() / "refused.XXXXXX").string();
        if (mkdtemp(t.data()) != nullptr) path = t;
    }
    ~tmpdir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

TEST(Refused, EveryBadFileInOneProcess) {
    const tmpdir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path& tmp = dir.path;
    setenv("ZELK_EXPERIMENT", (tmp / "e.db").c_str(), 1);
    int st = 1;
    sexpt(st);
    ASSERT_EQ(st, 0);
    // A spectrum there before, imported as zelk import does.
    std::set<std::string> names;
    tool::connect(true);
    std::ofstream((tmp / "keep.csv").string()) << "channel,count\n0,5\n1,7\n";
    auto kept = tool::importdecode((tmp / "keep.csv").string(), "");
    tool::importstore(tool::importname(kept, "", names));
    tool::finish(0, "");
    const std::string before = experiment();
    ASSERT_NE(before.find("keep 0 2\n5,7, read 0\n"), std::string::npos) << before;

    const auto all = cases(tmp);
    // 24 samples cut 16 times, 3 malformed files and the empty one when this
    // was written: a folder that went missing must not pass as no failures.
    EXPECT_GE(all.size(), 388u);
    for (const auto& c : all) {
        SCOPED_TRACE(c.what);
        bool threw = false;
        try {
            // As zelk import meets it: the file on disk, decoded, named.
            std::ofstream(c.file.path, std::ios::binary) << c.file.data;
            std::set<std::string> fresh;
            auto d = tool::importdecode(c.file.path, "");
            tool::importstore(tool::importname(d, "", fresh));
        } catch (const tool::failure& f) {
            threw = true;
            EXPECT_EQ(f.exitstatus, tool::exit_failed);
            const std::string prefix = "import: " + c.file.path + ": ";
            EXPECT_EQ(f.message.rfind(prefix, 0), 0u) << f.message;
            EXPECT_GT(f.message.size(), prefix.size()) << f.message;
            EXPECT_EQ(f.message.find_first_of("\r\n"), std::string::npos) << f.message;
        }
        EXPECT_TRUE(threw) << "imported";
        // As the program ends: what a failure left open is undone.
        sdisconnect();
        sexpt(st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(experiment(), before);
    }
    sdisconnect();
}

}  // namespace
