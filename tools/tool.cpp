#include "tool.h"

#include <cstdio>

#include "quib.h"

namespace tool {

void usage_error(std::string message) { throw failure{exit_usage, std::move(message)}; }

void failed(std::string message) { throw failure{exit_failed, std::move(message)}; }

void store_failed() {
    char text[512];
    int length = static_cast<int>(sizeof text);
    serror(text, length);
    if (length < 0) length = 0;
    if (length > static_cast<int>(sizeof text)) length = static_cast<int>(sizeof text);
    std::string_view t(text, static_cast<std::size_t>(length));
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ') t.remove_suffix(1);
    failed(t.empty() ? std::string("the experiment failed") : shown(t));
}

const std::vector<std::string_view>* args::find(std::string_view name) const {
    for (const auto& o : opts) {
        if (o.name == name) return &o.values;
    }
    return nullptr;
}

std::string usageline(const command& c) {
    std::string r = "zelk ";
    r += c.name;
    if (!c.synopsis.empty()) {
        r += ' ';
        r += c.synopsis;
    }
    return r;
}

// A shown argument in an error message, cut so the message stays short.
static std::string quoted(std::string_view text) {
    constexpr std::size_t most = 40;
    std::string r = "'";  // not "'" + shown(): GCC 12 -O3 warns falsely (-Wrestrict)
    r += shown(text.substr(0, most));
    if (text.size() > most) r += "...";
    return r + "'";
}

std::string_view name_arg(const command& c, std::string_view name) {
    if (name.empty() || name.size() > static_cast<std::size_t>(zelk_name_max)) {
        usage_error(std::string(c.name) + ": a spectrum name is 1 to " +
                    std::to_string(zelk_name_max) + " bytes long");
    }
    return name;
}

std::int32_t int_arg(const command& c, std::string_view what, std::string_view text) {
    std::int32_t v = 0;
    int st = 1;
    ctoi(text.data(), static_cast<int>(text.size()), 1, v, st);
    if (st != 0) {
        usage_error(std::string(c.name) + ": " + std::string(what) +
                    " is not a 32-bit integer: " + quoted(text));
    }
    return v;
}

float real_arg(const command& c, std::string_view what, std::string_view text) {
    float v = 0.0F;
    int st = 1;
    ctor(text.data(), static_cast<int>(text.size()), 1, v, st);
    if (st != 0) {
        usage_error(std::string(c.name) + ": " + std::string(what) + " is not a number: " +
                    quoted(text));
    }
    return v;
}


}  // namespace tool
