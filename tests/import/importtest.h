// Helpers of the importers' end-to-end tests.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"

using channelcounts = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Channels first, first + 1, ... holding counts, as counts_of gives them.
inline channelcounts seq(std::int64_t first, const std::vector<std::int64_t>& counts) {
    channelcounts v;
    for (std::size_t i = 0; i < counts.size(); ++i)
        v.emplace_back(first + static_cast<std::int64_t>(i), counts[i]);
    return v;
}

// One value per line: 0, 1, ..., n - 1 times `step`.
inline std::string ramp(int n, int step = 1) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::to_string(i * step) + "\n";
    return s;
}

// Another process's connection to the experiment file, held during a run: with
// lock, it holds the write lock the whole time.
class otherwriter {
public:
    otherwriter(const std::string& path, bool lock) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        exec("SELECT count(*) FROM sqlite_schema");
        if (lock) exec("BEGIN IMMEDIATE");
    }
    ~otherwriter() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }
    otherwriter(const otherwriter&) = delete;
    otherwriter& operator=(const otherwriter&) = delete;

private:
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
};

class Import : public E2E {
protected:
    bool exists(const std::string& name) { return run({"zelk", "get", name}).status == 0; }

    // The title line of "zelk show": the title, or empty when there is none.
    std::string title_of(const std::string& name) {
        auto r = run({"zelk", "show", name});
        if (r.status != 0) throw std::runtime_error("zelk show " + name + " failed: " + r.out + r.err);
        auto at = r.out.find("\ntitle:");
        if (at == std::string::npos) throw std::runtime_error("no title line: " + r.out);
        at += 7;
        auto end = r.out.find('\n', at);
        std::string t = r.out.substr(at, end - at);
        return t.empty() ? t : t.substr(1);
    }

    // Runs a program of the suite with standard output and exit status as usual,
    // but unable to grow any file beyond 4096 bytes (the write then fails
    // instead of killing the process).
    run_result run_smallfiles(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env = {}) {
        std::vector<std::string> a{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"",
                                   program_path(argv[0])};
        a.insert(a.end(), argv.begin() + 1, argv.end());
        return run(a, {}, env);
    }
};
