// A line cut at each separator into its fields, empty ones kept: what the
// readers of tab-separated tables and of dates and times share.
#pragma once

#include <string_view>
#include <vector>

inline std::vector<std::string_view> splitat(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    for (;;) {
        const auto j = s.find(sep, i);
        out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) return out;
        i = j + 1;
    }
}
