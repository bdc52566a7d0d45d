// Another process's hold on an experiment, for tests of locking and of
// failed commits.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "e2e.h"

// Another process's connection to the experiment, held during a run: with
// lock, it holds the write lock the whole time. On a server only the lock
// is held (without it, a connection there holds nothing a run would meet).
class otherwriter {
public:
    otherwriter(const std::string& path, bool lock) {
        if (path.starts_with("postgresql://") || path.starts_with("postgres://")) {
            if (lock) server_ = server_lock(path);
            return;
        }
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        exec("SELECT count(*) FROM sqlite_schema");
        if (lock) exec("BEGIN IMMEDIATE");
    }
    ~otherwriter() {
        if (!db_) return;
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
    std::shared_ptr<void> server_;
};
