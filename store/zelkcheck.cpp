// The check of an experiment (the `zelk check` command's scheck): the
// backend's structural check, then the store's own invariants, the same on
// every backend.
#include <algorithm>
#include <limits>

#include "experiment.h"
#include "zelkadmin.h"

using namespace zstore;

namespace {

constexpr std::int64_t id_max = std::numeric_limits<sid>::max();

// A name or text for a line of the check's report: control characters as "?".
std::string shown(std::string_view t) {
    std::string r(t);
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return r;
}

// Runs the statement and hands every row to `row`; done or a failure.
template <class Row>
res each_row(q which, Row&& row) {
    use u(which);
    res r;
    for (r = u.run(); r == res::row; r = u.next()) row(*u.operator->());
    return r;
}

// What one spectrum's row says of the invariants.
void check_spectrum(const statement& st, std::int64_t& largest, std::vector<std::string>& problems) {
    const std::int64_t id = st.i64(0);
    largest = std::max(largest, id);
    const std::string who = "spectrum " + shown(st.blob(1)) + " (identifier " + num(id) + "): ";
    const auto say = [&](const std::string& what) { problems.push_back(who + what); };
    if (id < 1 || id > id_max) say("identifier outside 1.." + num(id_max));
    const auto namelen = static_cast<std::int64_t>(st.blob(1).size());
    if (namelen < 1 || namelen > zelk_name_max) say("name of " + num(namelen) + " bytes");
    if (!st.i64(7)) {
        say("name or shape of the wrong type");
        return;
    }
    for (int c : {8, 9})
        if (st.i64(c) > zelk_text_max)
            say(std::string(c == 8 ? "title" : "identification") + " of " + num(st.i64(c)) + " bytes");
    std::int64_t v[5];
    for (int k = 0; k < 5; ++k) v[k] = st.i64(2 + k);
    if (std::any_of(v, v + 5, [](std::int64_t x) {
            return x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max();
        })) {
        say("shape outside the 32-bit range");
        return;
    }
    const sshape sh{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]), static_cast<std::int32_t>(v[2]),
                    static_cast<std::int32_t>(v[3]), static_cast<std::int32_t>(v[4])};
    std::int64_t total = 0;
    const std::string bad = shape_problem(sh, total);
    if (!bad.empty()) {
        say("invalid shape: " + bad);
        return;
    }
    if (!st.i64(10)) {
        say("no counts");
        return;
    }
    const std::int64_t have = st.i64(12);
    if (!st.i64(11) || have != total * 4)
        say("counts of " + num(have) + " bytes where the shape holds " + num(total) + " counts (" + num(total * 4) +
            " bytes)");
}

// The store's own invariants, which the database's structural check cannot
// know: every spectrum's shape is one sdef accepts, its counts row exists and
// holds exactly the counts of the shape, no counts or calibration belong to
// nothing, and the identifier counter lies above every identifier.
res check_invariants(std::vector<std::string>& problems) {
    std::int64_t largest = 0;
    res r = each_row(q::check_spectra, [&](const statement& st) { check_spectrum(st, largest, problems); });
    if (r != res::done) return r;
    r = each_row(q::check_counts, [&](const statement& st) {
        problems.push_back("counts of identifier " + num(st.i64(0)) + " belong to no spectrum");
    });
    if (r != res::done) return r;
    r = each_row(q::check_cals, [&](const statement& st) {
        const std::string who = "calibration " + num(st.i64(1)) + " of identifier " + num(st.i64(0));
        if (!st.i64(2)) problems.push_back(who + " belongs to no spectrum");
        if (st.i64(1) < 1) problems.push_back(who + ": number below 1");
        const std::int64_t len = st.i64(3);
        if (len < 1 || len > zelk_text_max) problems.push_back(who + ": text of " + num(len) + " bytes");
    });
    if (r != res::done) return r;
    if (current()->version >= 2) {
        r = each_row(q::check_facts, [&](const statement& st) {
            problems.push_back("facts of identifier " + num(st.i64(0)) + " belong to no spectrum");
        });
        if (r != res::done) return r;
    }
    std::vector<std::int64_t> counters;
    bool whole = true;
    r = each_row(q::check_counter, [&](const statement& st) {
        counters.push_back(st.i64(0));
        whole = whole && st.i64(1);
    });
    if (r != res::done) return r;
    if (counters.size() != 1)
        problems.push_back("identifier counter: " + num(static_cast<std::int64_t>(counters.size())) +
                           " rows instead of one");
    else if (!whole || counters[0] <= largest || counters[0] < 1 || counters[0] > id_max + 1)
        problems.push_back("identifier counter " + num(counters[0]) + " is not above the largest identifier " +
                           num(largest) + " (and at most " + num(id_max + 1) + ")");
    return res::ok;
}

}  // namespace

void scheck(std::string& result, int& status) {
    status = 0;
    experiment* x = connected(status);
    if (!x) return;
    std::vector<std::string> problems;
    res r = x->db->verify(problems);
    // The store's invariants only on a structurally sound experiment: the
    // queries would stop at the first damaged page.
    if (r == res::ok && problems.size() == 1 && problems[0] == "ok") {
        problems.clear();
        r = check_invariants(problems);
        if (r == res::ok && problems.empty()) problems.push_back("ok");
    }
    if (r != res::ok) {
        status = fail_db(r);
        return;
    }
    result.clear();
    for (const std::string& p : problems) result += (result.empty() ? "" : "\n") + p;
}
