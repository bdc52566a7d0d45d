// Helpers of the importers' end-to-end tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "otherwriter.h"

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
};
