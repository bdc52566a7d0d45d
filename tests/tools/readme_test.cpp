// The README's walk through runs as written: every command of its marked
// block, run in order by one shell from a folder that looks like the top of
// the repository, prints exactly the lines the README shows under it and
// exits with status 0. And every link of the README leads to a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct step {
    std::string command;
    std::string output;
};

// The commands ("$ " lines) of the fenced block between the walkthrough
// markers, each with the lines that follow it.
std::vector<step> walkthrough(const std::string& readme) {
    const std::string open = "<!-- walkthrough -->\n```\n";
    const std::string close = "```\n<!-- /walkthrough -->";
    auto b = readme.find(open);
    auto e = readme.find(close);
    if (b == std::string::npos || e == std::string::npos || e < b) return {};
    std::istringstream block(readme.substr(b + open.size(), e - b - open.size()));
    std::vector<step> steps;
    std::string line;
    while (std::getline(block, line)) {
        if (line.rfind("$ ", 0) == 0) {
            steps.push_back({line.substr(2), ""});
        } else if (!steps.empty()) {
            steps.back().output += line + "\n";
        }
    }
    return steps;
}

class Readme : public E2E {};

TEST_F(Readme, WalkThroughRunsAsWritten) {
    const fs::path src = SUITE_SOURCE_DIR;
    const auto steps = walkthrough(slurp(src / "README.md"));
    ASSERT_GE(steps.size(), 10U) << "no walkthrough block in README.md";
    // The top of the repository as the walk through sees it.
    fs::create_directory_symlink(src / "examples", dir() / "examples");
    fs::create_directory_symlink(SUITE_BUILD_DIR, dir() / "build");

    // One shell runs them all, so that "export" carries on; after each
    // command a separator line with its status.
    const std::string sep = "\x1e@@";
    std::string script;
    for (const auto& s : steps) script += s.command + "\nprintf '" + sep + "%d\\n' $?\n";
    auto r = run({"/bin/bash", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::pair<std::string, std::string>> got;  // output, status
    std::size_t at = 0;
    while (at < r.out.size()) {
        auto m = r.out.find(sep, at);
        if (m == std::string::npos) break;
        auto nl = r.out.find('\n', m);
        got.emplace_back(r.out.substr(at, m - at), r.out.substr(m + sep.size(), nl - m - sep.size()));
        at = nl + 1;
    }
    ASSERT_EQ(got.size(), steps.size()) << r.out;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        EXPECT_EQ(got[k].second, "0") << "$ " << steps[k].command;
        EXPECT_EQ(got[k].first, steps[k].output) << "$ " << steps[k].command;
    }
    // What the commands made.
    EXPECT_TRUE(fs::exists(dir() / "walk.db"));
    const std::string svg = read_file("mix.svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0U);
    EXPECT_NE(svg.find("1332.5 keV"), std::string::npos);
    EXPECT_NE(svg.find("Co-60 1332.5"), std::string::npos);
}

TEST_F(Readme, LinksLeadToFilesAndEveryManualPageIsLinked) {
    const fs::path src = SUITE_SOURCE_DIR;
    const std::string readme = slurp(src / "README.md");
    std::regex link(R"(\]\(([^)#]+)\))");
    std::vector<std::string> targets;
    for (std::sregex_iterator it(readme.begin(), readme.end(), link), end; it != end; ++it) {
        targets.push_back((*it)[1]);
    }
    ASSERT_FALSE(targets.empty());
    for (const auto& t : targets) EXPECT_TRUE(fs::exists(src / t)) << t;
    int pages = 0;
    for (const auto& e : fs::directory_iterator(src / "docs" / "man")) {
        if (e.path().extension() != ".1") continue;
        ++pages;
        const std::string rel = "docs/man/" + e.path().filename().string();
        EXPECT_NE(std::find(targets.begin(), targets.end(), rel), targets.end()) << rel << " is not linked";
    }
    EXPECT_EQ(pages, 10);
}

}  // namespace
