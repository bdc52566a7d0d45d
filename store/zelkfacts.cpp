// The measurement facts of zelkfacts.h, over the backend interface.
#include "zelkfacts.h"

#include <cmath>

#include "experiment.h"

using namespace zstore;

namespace {

// Accepts keys of 1 to zelk_factkey_max bytes, so 64 bytes pass and 65 fail. The length alone is
// judged, not the characters. Refusing the empty key lets read_fact use an empty `f.key` to mean
// absent.
bool check_key(sid id, std::string_view key, int& status) {
    if (!key.empty() && key.size() <= zelk_factkey_max) return true;
    status = fail(zst::badarg, "fact key of " + num(static_cast<std::int64_t>(key.size())) +
                                   " bytes is invalid for spectrum " + name_of(id));
    return false;
}

// Sets a fact (a number `x` or a `text`), or removes it when both are null.
void write_fact(sid id, std::string_view key, const double* x, const std::string_view* text, int& status) {
    status = 0;
    if (!connected(status)) return;
    if (!check_key(id, key, status)) return;
    if (text && !check_text("fact", id, text->data(), static_cast<int>(text->size()), status)) return;
    // Refuses NaN and both infinities. Like the checks above, this runs before begin_change, so a
    // bad argument fails without asking for a write transaction.
    if (x && !std::isfinite(*x)) {
        status = fail(zst::badarg, "fact " + std::string(key) + " is not a finite number");
        return;
    }
    if (!begin_change(status)) return;
    // Looked up after begin_change, so the check and the write below belong to the same
    // transaction.
    if (!spectrum_exists(id, status)) return;
    if (x) run(status, q::set_fact_num, id, key, *x);
    else if (text) run(status, q::set_fact_text, id, key, *text);
    else run(status, q::delete_fact, id, key);
}

// The fact whose number and text columns start at column `c`.
sfact fact_of(const use& u, std::string key, int c) {
    // Column `c` holds the number and `c + 1` the text. read_fact passes 0; srfacts passes 1
    // because its rows start with the key.
    sfact f;
    f.key = std::move(key);
    f.number = u->number(c);
    if (f.number) f.x = u->real(c);
    else f.text = std::string(u->blob(c + 1));
    return f;
}

// One fact; `f.key` empty when absent.
bool read_fact(sid id, std::string_view key, sfact& f, int& status) {
    // False means a failure with `status` set; true with an empty `f.key` means there is no such
    // fact.
    status = 0;
    f = sfact{};
    if (!reading(status)) return false;
    if (!check_key(id, key, status)) return false;
    if (!spectrum_exists(id, status)) return false;
    if (current()->version < 2) return true;  // an older experiment keeps no facts
    use u(q::fact);
    res r = u.run(id, key);
    if (r == res::done) return true;
    if (r != res::row) {
        status = fail_db(r);
        return false;
    }
    f = fact_of(u, std::string(key), 0);
    return true;
}

}  // namespace

void swfactnum(sid id, std::string_view key, double value, int& status) {
    write_fact(id, key, &value, nullptr, status);
}

void swfacttext(sid id, std::string_view key, std::string_view text, int& status) {
    write_fact(id, key, nullptr, &text, status);
}

void sdelfact(sid id, std::string_view key, int& status) { write_fact(id, key, nullptr, nullptr, status); }

void srfactnum(sid id, std::string_view key, double& value, bool& present, int& status) {
    sfact f;
    present = false;
    // Failure and absence both leave here with `present` false and `value` untouched; `status`
    // tells them apart.
    if (!read_fact(id, key, f, status) || f.key.empty()) return;
    if (!f.number) {
        status = fail(zst::badarg, "fact " + f.key + " of spectrum " + name_of(id) + " is a text, not a number");
        return;
    }
    value = f.x;
    present = true;
}

void srfacttext(sid id, std::string_view key, std::string& text, bool& present, int& status) {
    sfact f;
    present = false;
    if (!read_fact(id, key, f, status) || f.key.empty()) return;
    if (f.number) {
        status = fail(zst::badarg, "fact " + f.key + " of spectrum " + name_of(id) + " is a number, not a text");
        return;
    }
    text = f.text;
    present = true;
}

void srfacts(sid id, std::vector<sfact>& facts, int& status) {
    status = 0;
    if (!reading(status)) return;
    if (!spectrum_exists(id, status)) return;
    // Rows gather here first, so a failure midway leaves the caller's `facts` as it was.
    std::vector<sfact> out;
    if (current()->version >= 2) {
        use u(q::facts);
        res r;
        for (r = u.run(id); r == res::row; r = u.next()) out.push_back(fact_of(u, std::string(u->blob(0)), 1));
        if (r != res::done) {
            status = fail_db(r);
            return;
        }
    }
    // Replaces whatever the caller's list held; for an experiment below version 2 the result is an
    // empty list with status 0.
    facts = std::move(out);
}
