// What the programs leave beside an experiment file once none of them runs:
// at most an empty log and its index, so that the file alone is the whole
// experiment.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

// True when no change waits in a log beside the experiment file `path`: the
// log is absent or holds nothing.
inline bool log_is_empty(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path + "-wal", ec);
    return ec ? !std::filesystem::exists(path + "-wal") : size == 0;
}
