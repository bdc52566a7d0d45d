// zelk transfer: copies a whole experiment into another, between any two of
// files and servers, in one transaction of the receiving one.
#include "transfer.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "results.h"
#include "tool.h"
#include "zelkadmin.h"

namespace tool {

namespace {

struct item {
    sid id;
    std::string name;
};

// The names of FROM, with their identifiers there. One short entry per
// spectrum: the counts are read one spectrum at a time.
std::vector<item> contents(sother& from) {
    sreach in(from);
    std::vector<item> items;
    int st = 1;
    slist([&](sid id, std::string_view name, const sshape&) { items.push_back({id, std::string(name)}); }, st);
    if (st != 0) store_failed();
    return items;
}

}  // namespace

std::size_t transfer(const std::string& from, const std::string& to, bool replace) {
    int st = 1;
    // A FROM that does not exist is a mistake, not an empty experiment.
    sother src(from, false, st);
    if (st != 0) store_failed();
    sother dst(to, true, st);
    if (st != 0) store_failed();
    const std::vector<item> items = contents(src);

    sreach in(dst);
    // The write lock first: the lookups below see the state the copies are
    // made on.
    swbegin(st);
    if (st != 0) store_failed();
    std::vector<sid> replaced(items.size(), 0);
    for (std::size_t k = 0; k < items.size(); ++k) {
        const std::string& name = items[k].name;
        sid id = 0;
        sname(id, name.data(), static_cast<int>(name.size()), st);
        if (st == zst::notfound) continue;
        if (st != 0) store_failed();
        if (!replace)
            failed("transfer: a spectrum named " + shown(name) + " exists already in " + shown(dst.shown()) +
                   " (--replace replaces it)");
        replaced[k] = id;
    }
    progress shown_progress("transfer", items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        const std::string& name = items[k].name;
        if (replaced[k] != 0) {
            sdel(replaced[k], st);
            if (st != 0) store_failed();
        }
        sid made = 0;
        scopyfrom(src, items[k].id, name.data(), static_cast<int>(name.size()), made, st);
        if (st != 0) store_failed();
        refuse_unfit_calibration("transfer: " + shown(name), made, read_text(made, srcal));
        shown_progress.step();
    }
    finish(0, "");
    return items.size();
}

namespace {

// Both name the same file (or the same text of a server's URI).
bool same(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

// The experiment an argument names: "env:NAME" is the value of the
// environment variable NAME, so that a server's URI with its password need
// not stand on the command line, where every local user can read it.
std::string experiment_arg(const std::string& which, std::string_view arg) {
    if (!arg.starts_with("env:")) return std::string(arg);
    const std::string var(arg.substr(4));
    if (var.empty()) usage_error("transfer: " + which + " env: names no environment variable");
    const char* v = std::getenv(var.c_str());
    if (v == nullptr || *v == '\0')
        usage_error("transfer: " + which + " names the environment variable " + shown(var) + ", which is " +
                    (v == nullptr ? "not set" : "empty"));
    return v;
}

// A value taken from the environment stays out of messages: it may be a
// connection string with a password in a form no URI parser recognises (key
// and value pairs, an upper-case scheme), which the store would show whole
// as a file's name. Messages say "env:NAME" in its place.
void hide_environment_values(failure& f, const args& a, const std::string& from, const std::string& to) {
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string_view arg = a.pos[k];
        const std::string& value = k == 0 ? from : to;
        if (!arg.starts_with("env:") || value.empty()) continue;
        for (std::size_t at; (at = f.message.find(value)) != std::string::npos;) f.message.replace(at, value.size(), arg);
    }
}

}  // namespace

void cmd_transfer(const command&, const args& a) {
    const std::string from = experiment_arg("FROM", a.pos[0]), to = experiment_arg("TO", a.pos[1]);
    if (from.empty() || to.empty()) usage_error("transfer: FROM and TO each name an experiment");
    if (same(from, to)) usage_error("transfer: FROM and TO are the same experiment");
    std::size_t n = 0;
    try {
        n = transfer(from, to, a.has("--replace"));
    } catch (failure& f) {
        hide_environment_values(f, a, from, to);
        throw;
    }
    put(std::to_string(n) + (n == 1 ? " spectrum" : " spectra") + " transferred\n");
    flush();
}

}  // namespace tool
