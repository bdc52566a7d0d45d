// zelk serve: a local, read-only web view of the experiment: a JSON API over
// the commands' own cores (show, peaks, integrate, identify) and the pages
// that draw on it, every asset built into the program.
#include "serve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <httplib.h>

#include "actsupport.h"
#include "fitcore.h"
#include "peaksfit.h"
#include "spectrumio.h"
#include "subtract.h"
#include "quib.h"
#include "results.h"
#include "tool.h"
#include "util.h"
#include "zelkadmin.h"

// POSIX leaves this declaration to the program; openbrowser passes it on so that the browser gets
// this process's environment.
extern char** environ;

namespace tool {

namespace {

// Requests are small: a path and a query. Anything larger is refused.
constexpr std::size_t max_body = 4096;
constexpr int default_port = 8470;
// Applies to reading and to writing, so a stalled client does not hold a server thread for long.
constexpr time_t io_timeout_s = 5;

// The store is one connection of this process: one request at a time, in
// the order they came (a plain mutex lets one busy client take it again and
// again while another waits).
class fairlock {
public:
    void lock() {
        std::unique_lock<std::mutex> hold(m_);
        const std::uint64_t mine = next_++;
        cv_.wait(hold, [&] { return serving_ == mine; });
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> hold(m_);
            ++serving_;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0, serving_ = 0;
};
fairlock storelock;

// The commands whose cores the API runs, as their messages name them.
const command show_cmd{"show", "", "", "", {}, 1, 1, cmd_show};
const command peaks_cmd{"peaks", "", "", "", {}, 1, 1, cmd_peaks};
const command integrate_cmd{"integrate", "", "", "", {}, 1, 1, cmd_integrate};
const command identify_cmd{"identify", "", "", "", {}, 1, 1, cmd_identify};
const command activity_cmd{"activity", "", "", "", {}, 1, 1, cmd_activity};
const command fit_cmd{"fit", "", "", "", {}, 1, 64, cmd_fit};

reply json(int status, std::string body) { return {status, "application/json", std::move(body)}; }
// The message is quoted by jsontext, so it may hold quotes or text taken from the request.
reply error(int status, std::string_view message) {
    return json(status, "{\"error\": " + jsontext(message) + "}\n");
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The query as key and value, each decoded; false on a malformed escape.
bool parsequery(std::string_view q, std::vector<std::pair<std::string, std::string>>& out) {
    // Splitting comes before decoding, so %26 and %3D inside a value stay data. Empty items are
    // skipped: "a=1&&b" gives a with "1" and b with an empty value.
    while (!q.empty()) {
        const std::size_t amp = q.find('&');
        const std::string_view item = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (item.empty()) continue;
        // The first equals sign alone separates, so "a=b=c" gives a the value "b=c".
        const std::size_t eq = item.find('=');
        std::string k, v;
        if (!percentdecode(item.substr(0, eq), true, k)) return false;
        if (eq != std::string_view::npos && !percentdecode(item.substr(eq + 1), true, v)) return false;
        out.emplace_back(std::move(k), std::move(v));
    }
    return true;
}

// The parameters a route takes; anything else, or one given twice, is a bad
// request rather than something silently ignored.
struct params {
    std::map<std::string, std::string, std::less<>> values;
    // Empty while the parameters are acceptable; callers must test it before they use the values.
    std::string problem;
    const std::string* get(std::string_view k) const {
        auto it = values.find(k);
        return it == values.end() ? nullptr : &it->second;
    }
};

params checkparams(const std::vector<std::pair<std::string, std::string>>& q,
                   const std::vector<std::string_view>& allowed) {
    params p;
    // Stops at the first problem, so the reply names a single one. emplace does not overwrite, and
    // its false result is what reveals a repeated key.
    for (const auto& [k, v] : q) {
        if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
            p.problem = "unknown parameter '" + shown(k) + "'";
        } else if (!p.values.emplace(k, v).second) {
            p.problem = "parameter '" + shown(k) + "' is given twice";
        }
        if (!p.problem.empty()) break;
    }
    return p;
}


// Calibrated as the analyses take it: a text that decodes to coefficients.
bool calibrated(sid id) {
    // The decoded kind, unit and record are dropped; the status and the number of coefficients are
    // the whole answer.
    const std::string text = read_text(id, srcal);
    char kind[16], unit[16];
    float rec[32] = {};
    int ncoef = 0, st = 1;
    sdcal(text.data(), static_cast<int>(text.size()), kind, sizeof kind, unit, sizeof unit, ncoef, rec, st);
    return st == 0 && ncoef > 0;
}

// The result is put into the JSON without quotes, so it has to be a number or the literal null. A
// fact with the right key but no number is passed over.
std::string numberfact(const std::vector<sfact>& facts, std::string_view key) {
    for (const auto& f : facts) {
        if (f.key == key && f.number) return dfmt::shortest(f.x);
    }
    return "null";
}

// Gives members without braces, for the caller to place inside an object. A count2 of zero marks a
// spectrum with one dimension, which gets no second pair.
std::string shapejson(const sshape& s) {
    std::string o = "\"first\": " + std::to_string(s.first1) + ", \"count\": " + std::to_string(s.count1);
    if (s.count2 != 0) o += ", \"first2\": " + std::to_string(s.first2) + ", \"count2\": " + std::to_string(s.count2);
    return o;
}

// A whole number from 0 to `most` in a parameter; false when it is not one.
bool countparam(const params& p, std::string_view key, std::int64_t most, std::int64_t& out) {
    const std::string* v = p.get(key);
    if (v == nullptr) return true;
    const auto r = std::from_chars(v->data(), v->data() + v->size(), out);
    return !v->empty() && r.ec == std::errc() && r.ptr == v->data() + v->size() && out >= 0 && out <= most;
}

std::string folded(std::string_view s) {
    std::string o(s);
    for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

// The list, in name order: those `pattern` (as zelk list's) and `filter` (a
// part of the name or title, any case) keep, from `offset` on, `limit` of
// them; `total` counts all they keep. Only the spectra of the page are read
// beyond their names, but for a filter that their names do not satisfy.
reply spectra(const params& p) {
    const std::string* pattern = p.get("pattern");
    const std::string* filter = p.get("filter");
    std::int64_t offset = 0, limit = std::numeric_limits<std::int32_t>::max();
    if (!countparam(p, "offset", std::numeric_limits<std::int32_t>::max(), offset)) {
        return error(400, "offset is a whole number from 0");
    }
    if (!countparam(p, "limit", 10000, limit) || (p.get("limit") != nullptr && limit == 0)) {
        return error(400, "limit is a whole number from 1 to 10000");
    }
    struct listed {
        sid id;
        std::string name;
        sshape shape;
    };
    std::vector<listed> all;
    int st = 1;
    // The list's identifiers hold for this snapshot: no lookup by name.
    slist([&](sid id, std::string_view name, const sshape& s) { all.push_back({id, std::string(name), s}); }, st);
    if (st != 0) store_failed();
    const std::string want = filter != nullptr ? folded(*filter) : std::string();
    std::string o;
    std::int64_t total = 0;
    for (const auto& [id, name, s] : all) {
        if (pattern != nullptr && !globmatch(*pattern, name)) continue;
        std::string title;
        bool have_title = false;
        if (!want.empty() && folded(name).find(want) == std::string::npos) {
            title = read_text(id, srtit);
            have_title = true;
            if (folded(title).find(want) == std::string::npos) continue;
        }
        const std::int64_t at = total++;
        if (at < offset || at - offset >= limit) continue;
        if (!have_title) title = read_text(id, srtit);
        const auto facts = read_facts(id);
        o += o.empty() ? "\n" : ",\n";
        o += "{\"name\": " + jsontext(name) + ", \"path\": " + jsontext(percentencode(name)) + ", " + shapejson(s) +
             ", \"title\": " + jsontext(title) + ", \"calibrated\": " + (calibrated(id) ? "true" : "false") +
             ", \"live_time\": " + numberfact(facts, zfact::live_time) +
             ", \"real_time\": " + numberfact(facts, zfact::real_time) + "}";
    }
    return json(200, "{\"total\": " + std::to_string(total) + ", \"offset\": " + std::to_string(offset) +
                         ", \"spectra\": [" + o + "\n]}\n");
}

// The spectrum as "zelk show --format json" gives it, and its counts (read
// first: show's closing call ends the read).
reply spectrum(const std::string& name, sid id) {
    const sshape s = inquire(id);
    // One dimension is treated as a single row, so the buffer size and the loop below serve both
    // shapes.
    const std::int64_t rows = s.count2 != 0 ? s.count2 : 1;
    // The product is taken in 64 bits: 65536 by 65536 channels would already overflow 32.
    std::vector<std::int32_t> counts(static_cast<std::size_t>(std::int64_t{s.count1} * rows));
    int st = 1;
    sread(id, s.first1, s.count1, s.first2, s.count2, counts.data(), 4, st);
    if (st != 0) store_failed();
    std::string shown_json;
    {
        // Collects what cmd_show prints into shown_json. The inner block ends the capture before
        // that string is used.
        captured into(shown_json);
        args a;
        // Builds the arguments by hand as the command line "show NAME --format json" would give
        // them.
        a.pos = {name};
        a.opts.push_back({"--format", {"json"}});
        cmd_show(show_cmd, a);
    }
    while (!shown_json.empty() && shown_json.back() == '\n') shown_json.pop_back();
    std::string o = "{\"spectrum\": " + shown_json + ",\n\"counts\": [";
    // Room for about eight characters a count saves repeated growth; longer numbers still fit, as
    // the string grows when needed.
    o.reserve(o.size() + counts.size() * 8);
    // The longest 32-bit value, -2147483648, takes 11 characters, so to_chars cannot run out of
    // room.
    char digits[16];
    for (std::int64_t r = 0; r < rows; ++r) {
        // Two dimensions give an array of rows. With count1 3 and count2 2 the text has two arrays
        // of three, and the last number comes from index 1 * 3 + 2 = 5.
        if (s.count2 != 0) o += r ? ", [" : "[";
        for (std::int64_t k = 0; k < s.count1; ++k) {
            if (k) o += ',';
            const auto v = counts[static_cast<std::size_t>(r * s.count1 + k)];
            const auto res = std::to_chars(digits, digits + sizeof digits, v);
            o.append(digits, res.ptr);
        }
        if (s.count2 != 0) o += "]";
    }
    return json(200, o + "]}\n");
}

// Translates query parameters into command options, so the command's own parsing checks them. A
// parameter that was not given adds no option, which leaves the command's default in force.
args optionargs(const params& p, std::initializer_list<std::pair<std::string_view, std::string_view>> map) {
    args a;
    for (const auto& [key, option] : map) {
        if (const std::string* v = p.get(key)) a.opts.push_back({option, {*v}});
    }
    return a;
}

// Each caller asks for one spectrum, so the first message explains the failure. On success the
// body is still the array that render writes, with the spectrum as its element.
reply results(const resulttable& t, const std::vector<std::string>& errors) {
    if (!errors.empty()) return error(422, errors.front());
    return json(200, render(t, format::json));
}

// The last answers of the peak fit in this process, each with everything
// the fit reads: the name, the width asked for, the shape, the counts, the
// calibration and the facts (the width calibration among them). An answer
// is given again only when all of that is as it was, so a spectrum changed
// by another program is fitted anew; a net spectrum, whose variances are
// another spectrum's counts, is never kept.
struct keptfit {
    std::string key, body;
};
std::vector<keptfit> keptfits;
constexpr std::size_t kept_most = 8;
constexpr std::int64_t kept_channels = std::int64_t{1} << 20;

// The key of a fit's inputs; empty when the answer is not to be kept.
std::string fitkey(const std::string& name, sid id, const params& p) {
    const sshape s = inquire(id);
    if (s.count2 != 0 || s.count1 > kept_channels) return {};
    const auto facts = read_facts(id);
    std::string k = name;
    k += '\0';
    if (const std::string* w = p.get("fwhm")) k += *w;
    k += '\0' + std::to_string(s.first1) + ' ' + std::to_string(s.count1) + '\0' + read_text(id, srcal) + '\0';
    for (const auto& f : facts) {
        if (f.key == "variances") return {};
        k += f.key + '=' + (f.number ? dfmt::shortest(f.x) : f.text) + '\0';
    }
    std::vector<std::int32_t> counts(static_cast<std::size_t>(s.count1));
    int st = 1;
    sread(id, s.first1, s.count1, 0, 0, counts.data(), 4, st);
    if (st != 0) store_failed();
    k.append(reinterpret_cast<const char*>(counts.data()), counts.size() * sizeof(std::int32_t));
    return k;
}

// zelk peaks NAME --fit --format json: the width as --fwhm gives it (a
// number, or auto), else the width calibration's, else the spectrum's own.
reply fitpeaks(const std::string& name, sid id, const params& p) {
    if (p.get("accept") != nullptr) return error(400, "accept is the search's area test; fit=1 has none");
    const std::string key = fitkey(name, id, p);
    if (!key.empty()) {
        for (auto it = keptfits.begin(); it != keptfits.end(); ++it) {
            if (it->key != key) continue;
            std::rotate(keptfits.begin(), it, it + 1);
            return json(200, keptfits.front().body);
        }
    }
    const args a = optionargs(p, {{"fwhm", "--fwhm"}});
    bool autowidth = false;
    const gs::SearchOptions so = search_options(peaks_cmd, a, autowidth);
    fitchoice how;
    how.autowidth = autowidth;
    if (a.has("--fwhm") && !autowidth) how.fwhm = so.fwhm;
    std::vector<std::string> errors;
    std::vector<fitted> all;
    const resulttable t = fitpeaks_of({name}, how, errors, &all);
    if (!errors.empty()) return error(422, errors.front());
    std::string body = fitjson(t, all);
    if (!key.empty()) {
        if (keptfits.size() == kept_most) keptfits.pop_back();
        keptfits.insert(keptfits.begin(), {key, body});
    }
    return json(200, std::move(body));
}

reply peaks(const std::string& name, sid id, const params& p) {
    if (const std::string* f = p.get("fit")) {
        if (*f != "0" && *f != "1") return error(400, "fit is 0 or 1");
        if (*f == "1") return fitpeaks(name, id, p);
    }
    const args a = optionargs(p, {{"fwhm", "--fwhm"}, {"accept", "--accept"}});
    bool autowidth = false;
    const gs::SearchOptions opts = search_options(peaks_cmd, a, autowidth);
    std::vector<std::string> errors;
    const resulttable t = peaks_of({name}, opts, errors, autowidth);
    return results(t, errors);
}

reply integrate(const std::string& name, const params& p) {
    const std::string* lo = p.get("lo");
    const std::string* hi = p.get("hi");
    // Presence is tested here because both pointers are dereferenced below; integration_limits
    // then checks the values themselves.
    if (lo == nullptr || hi == nullptr) return error(400, "integrate needs lo and hi");
    const std::string* e = p.get("energy");
    if (e != nullptr && *e != "0" && *e != "1") return error(400, "energy is 0 or 1");
    // Without the parameter the limits are channels.
    const bool energy = e != nullptr && *e == "1";
    double l = 0, h = 0;
    integration_limits(integrate_cmd, *lo, *hi, energy, l, h);
    std::vector<std::string> errors;
    const resulttable t = integrations_of({name}, l, h, energy, errors);
    return results(t, errors);
}

// The net spectrum zelk subtract NAME BG would store, not stored: its
// counts and (from the companion's sixteenths) their variances.
reply difference(const std::string& name, const params& p) {
    const std::string* bg = p.get("background");
    if (bg == nullptr) return error(400, "subtract needs background");
    const wholespectrum s = read_whole("subtract", name);
    const wholespectrum b = read_whole("subtract", *bg);
    const netspectrum d = subtracted(s, b, name, *bg, name, name);
    std::string o = "{\"name\": " + jsontext(name) + ", \"background\": " + jsontext(*bg) +
                    ", \"background_scale\": " + dfmt::shortest(d.scale) +
                    ", \"first\": " + std::to_string(s.shape.first1) + ",\n\"counts\": [";
    for (std::size_t k = 0; k < d.net.size(); ++k) {
        if (k) o += ',';
        o += std::to_string(d.net[k]);
    }
    o += "],\n\"variances\": [";
    for (std::size_t k = 0; k < d.var.size(); ++k) {
        if (k) o += ',';
        o += dfmt::shortest(static_cast<double>(d.var[k]) / variance_scale);
    }
    return json(200, o + "]}\n");
}

// The stored efficiency as zelk show --efficiency NAME --format json gives
// it, and its curve over its energy range and a fifth beyond either end:
// the efficiency and its relative standard uncertainty at 200 energies
// evenly spaced in ln E, from the same curve the activities use.
reply efficiencyof(const std::string& name) {
    std::string shown_json;
    {
        captured into(shown_json);
        show_efficiency(name, true);
    }
    while (!shown_json.empty() && shown_json.back() == '\n') shown_json.pop_back();
    const storedeff e = load_efficiency("show", name);
    const double lo = std::log(e.eff.emin) - 0.2 * std::log(e.eff.emax / e.eff.emin);
    const double hi = std::log(e.eff.emax) + 0.2 * std::log(e.eff.emax / e.eff.emin);
    std::string o = "{\"efficiency\": " + shown_json + ",\n\"curve\": [";
    constexpr int steps = 200;
    for (int k = 0; k < steps; ++k) {
        const double energy = std::exp(lo + (hi - lo) * k / (steps - 1));
        o += std::string(k ? ",\n" : "\n") + "{\"energy_keV\": " + dfmt::shortest(energy) +
             ", \"efficiency\": " + dfmt::shortest(e.eff.value(energy)) +
             ", \"rel_unc\": " + dfmt::shortest(e.eff.rel_unc(energy)) +
             ", \"inside\": " + (e.eff.inside(energy) ? "true" : "false") + "}";
    }
    return json(200, o + "\n]}\n");
}

// zelk fit NAME --sources LIST --dry-run --json, as the command prints it:
// the energy calibration and width model the spectrum's lines give, stored
// nowhere.
reply calibration(const std::string& name, const params& p) {
    if (p.get("sources") == nullptr) return error(400, "calibration needs sources");
    args a = optionargs(p, {{"sources", "--sources"}, {"degree", "--degree"}, {"fwhm", "--fwhm"}});
    a.opts.push_back({"--dry-run", {}});
    a.opts.push_back({"--json", {}});
    a.pos = {name};
    std::string out;
    {
        captured into(out);
        cmd_fit(fit_cmd, a);
    }
    return json(200, out);
}

// zelk activity NAME --efficiency EFF --nuclides LIST ... --format json, as
// the command prints it.
reply activity(const std::string& name, const params& p) {
    args a = optionargs(p, {{"efficiency", "--efficiency"}, {"nuclides", "--nuclides"}, {"background", "--background"},
                            {"at", "--at"}, {"mass", "--mass"}, {"timezone", "--timezone"}});
    if (const std::string* x = p.get("extrapolate")) {
        if (*x != "0" && *x != "1") return error(400, "extrapolate is 0 or 1");
        if (*x == "1") a.opts.push_back({"--extrapolate", {}});
    }
    a.opts.push_back({"--format", {"json"}});
    a.pos = {name};
    std::string out;
    {
        captured into(out);
        cmd_activity(activity_cmd, a);
    }
    return json(200, out);
}

// identify's own report, and the nuclides it names.
reply identify(const std::string& name, const params& p) {
    const std::string* f = p.get("format");
    if (f != nullptr && *f != "json") return error(400, "format is json");
    args a = optionargs(p, {{"fwhm", "--fwhm"}, {"format", "--format"}});
    a.pos = {name};
    const identification id = identify_spectrum(identify_cmd, a);
    finish(0, "");
    // format=json: zelk identify NAME --format json, as it prints it.
    if (f != nullptr) return json(200, id.report);
    std::string nuclides;
    for (const auto& n : id.nuclides) nuclides += (nuclides.empty() ? "" : ", ") + jsontext(n);
    return json(200, "{\"name\": " + jsontext(name) + ", \"nuclides\": [" + nuclides +
                         "], \"report\": " + jsontext(id.report) + "}\n");
}

reply lines(const params& p) {
    const calib::linetable* table = nullptr;
    args none;
    // No options are passed, so this is the table that reflines gives identify by default.
    reflines(identify_cmd, none, &table);
    const std::string* nuclide = p.get("nuclide");
    std::string o = "{\"lines\": [";
    bool first = true;
    for (const auto& g : table->lines) {
        // The nuclide must match exactly. An unknown one gives an empty list with status 200, not
        // an error.
        if (nuclide != nullptr && g.nuclide != *nuclide) continue;
        o += first ? "\n" : ",\n";
        first = false;
        o += "{\"nuclide\": " + jsontext(g.nuclide) + ", \"energy\": " + dfmt::shortest(g.energy) +
             ", \"intensity\": " + dfmt::shortest(g.intensity) + "}";
    }
    return json(200, o + "\n]}\n");
}

// The path is only compared with the built-in list; no file is opened for it.
const webasset* asset(std::string_view path) {
    for (const auto& a : webassets()) {
        if (a.path == path) return &a;
    }
    return nullptr;
}

reply page(std::string_view path) {
    const webasset* a = asset(path);
    return a ? reply{200, std::string(a->type), std::string(a->body)} : reply{404, "text/plain", "not found\n"};
}

// Runs `work` against the store and ends its read (the closing call), so the
// next request sees what other programs committed meanwhile. A failed
// operation becomes 400 for a bad argument, 422 for an analysis that cannot
// be done on that spectrum.
template <typename F>
reply withstore(F work) {
    std::lock_guard<fairlock> hold(storelock);
    const auto endread = [] {
        int st = 1;
        sid none = 0;
        sname(none, "", 0, st);
    };
    try {
        connect();
    } catch (const failure& f) {
        return error(500, f.message);
    }
    try {
        reply r = work();
        endread();
        return r;
    } catch (const failure& f) {
        endread();
        return error(f.exitstatus == exit_usage ? 400 : 422, f.message);
    } catch (const std::bad_alloc&) {
        endread();
        return error(503, "out of memory");
    } catch (const std::exception& e) {
        endread();
        return error(500, e.what());
    }
}

// The spectrum a raw path segment names, looked up; false with the reply
// (404, or 400 for a malformed escape) when it names none.
bool named(std::string_view segment, std::string& name, sid& id, reply& notfound) {
    // In a path a plus sign is an ordinary character; only the query reads it as a space.
    if (!percentdecode(segment, false, name)) {
        notfound = error(400, "malformed percent escape in the name");
        return false;
    }
    // Starts as a failure, so an empty or overlong name, which is not passed to sname, cannot
    // count as found.
    int st = 1;
    if (!name.empty() && name.size() <= static_cast<std::size_t>(zelk_name_max)) {
        sname(id, name.data(), static_cast<int>(name.size()), st);
    }
    if (st == 0) return true;
    // Trouble with the store must not pass for a missing name, so it leaves through store_failed
    // instead of becoming a 404.
    if (st == zst::io || st == zst::noconnect || st == zst::locked) store_failed();
    notfound = error(404, "no such spectrum");
    return false;
}

// Needs a path that starts with a slash, which respond checks first. "/api/spectra/a" gives three
// segments, "/" gives one empty segment, and a trailing slash adds an empty last one. The pieces
// are views into the path and still encoded, so %2F in a name does not split it.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t at = 1;
    for (;;) {
        const std::size_t slash = path.find('/', at);
        out.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return out;
}

}  // namespace

// Clears out first, and on false leaves in it whatever was decoded so far, so callers must not use
// it then. The result may hold any byte value, zero included.
bool percentdecode(std::string_view text, bool plus, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // The sign and two digits must all be there: a text ending in "%4" has only two
            // characters left and is refused.
            if (text.size() - i < 3) return false;
            const int h = hexval(text[i + 1]), l = hexval(text[i + 2]);
            if (h < 0 || l < 0) return false;
            // For %2F this is 2 * 16 + 15 = 47, the slash.
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += plus && c == '+' ? ' ' : c;
        }
    }
    return true;
}

// Encodes each byte outside letters, digits and - . _ ~, including slash, space and plus.
// percentdecode therefore gives back the same bytes with either setting of its plus argument.
std::string percentencode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string o;
    for (const char ch : bytes) {
        // Where char is signed, a byte such as 0xC3 is negative and would index before the start
        // of hex; as unsigned it gives C and 3.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            o += ch;
        } else {
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

reply respond(std::string_view target) {
    const std::size_t qm = target.find('?');
    const std::string_view path = target.substr(0, qm);
    const std::string_view query = qm == std::string_view::npos ? std::string_view() : target.substr(qm + 1);
    if (path.empty() || path[0] != '/') return error(400, "the target is not a path");
    std::vector<std::pair<std::string, std::string>> q;
    if (!parsequery(query, q)) return error(400, "malformed percent escape in the query");
    const auto seg = segments(path);
    const auto take = [&](const std::vector<std::string_view>& allowed, auto&& answer) {
        params p = checkparams(q, allowed);
        if (!p.problem.empty()) return error(400, p.problem);
        return answer(p);
    };

    if (path == "/") return take({}, [](const params&) { return page("/index.html"); });
    if (seg.size() == 2 && seg[0] == "assets") return take({}, [&](const params&) { return page(path); });
    if (seg.size() == 2 && seg[0] == "spectrum") {
        return withstore([&] {
            std::string name;
            sid id = 0;
            reply r;
            if (!named(seg[1], name, id, r)) return reply{r.status, "text/plain", "no such spectrum\n"};
            return page("/spectrum.html");
        });
    }
    if (seg.size() == 2 && seg[0] == "calibration") {
        return take({"sources"}, [&](const params&) { return page("/calibration.html"); });
    }
    if (seg.size() == 2 && seg[0] == "efficiency") {
        return take({}, [&](const params&) { return page("/efficiency.html"); });
    }
    if (seg.size() < 2 || seg[0] != "api") return {404, "text/plain", "not found\n"};
    if (seg.size() == 3 && seg[1] == "efficiencies") {
        return take({}, [&](const params&) {
            return withstore([&] {
                std::string name;
                if (!percentdecode(seg[2], false, name)) return error(400, "malformed percent escape in the name");
                return efficiencyof(name);
            });
        });
    }
    if (seg.size() == 2 && seg[1] == "lines") {
        return take({"nuclide"}, [](const params& p) { return withstore([&] { return lines(p); }); });
    }
    if (seg[1] != "spectra" || seg.size() > 4) return error(404, "no such resource");
    if (seg.size() == 2) {
        return take({"pattern", "filter", "offset", "limit"},
                    [](const params& p) { return withstore([&] { return spectra(p); }); });
    }
    const std::string_view what = seg.size() == 4 ? seg[3] : std::string_view();
    std::vector<std::string_view> allowed;
    if (what.empty()) {
        allowed = {};
    } else if (what == "peaks") {
        allowed = {"fwhm", "accept", "fit"};
    } else if (what == "integrate") {
        allowed = {"lo", "hi", "energy"};
    } else if (what == "identify") {
        allowed = {"fwhm", "format"};
    } else if (what == "subtract") {
        allowed = {"background"};
    } else if (what == "calibration") {
        allowed = {"sources", "degree", "fwhm"};
    } else if (what == "activity") {
        allowed = {"efficiency", "nuclides", "background", "at", "mass", "timezone", "extrapolate"};
    } else {
        return error(404, "no such resource");
    }
    params p = checkparams(q, allowed);
    if (!p.problem.empty()) return error(400, p.problem);
    return withstore([&] {
        std::string name;
        sid id = 0;
        reply r;
        if (!named(seg[2], name, id, r)) return r;
        if (what.empty()) return spectrum(name, id);
        if (what == "peaks") return peaks(name, id, p);
        if (what == "integrate") return integrate(name, p);
        if (what == "subtract") return difference(name, p);
        if (what == "activity") return activity(name, p);
        if (what == "calibration") return calibration(name, p);
        return identify(name, p);
    });
}

namespace {

// Opens the page in the desktop's browser; a failure is no reason to stop.
void openbrowser(const std::string& url) {
    char prog[] = "xdg-open";
    std::string u = url;
    // posix_spawnp takes pointers to writable characters, hence the local copies. No shell is
    // involved: the URL is passed as one argument.
    char* argv[] = {prog, u.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "zelk: serve: cannot start xdg-open; open %s yourself\n", url.c_str());
        return;
    }
    // Waits for the child so that it does not remain as a zombie, in a thread of its own so that
    // the server can start meanwhile. pid is captured by value because this function returns
    // first.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
}

using steady = std::chrono::steady_clock;

// How long a client may take: to send the whole of one request (its line,
// headers and body) from its first byte; between two bytes of it; to take
// one answer; to send the next request on a kept-alive connection.
constexpr auto request_time = std::chrono::seconds(5);
constexpr auto gap_time = std::chrono::seconds(io_timeout_s);
constexpr auto answer_time = std::chrono::seconds(30);
constexpr auto idle_time = std::chrono::seconds(5);
// Requests on one connection before it is closed.
constexpr int keepalive_requests = 100;
// Connections served at once, each by a thread of its own; more wait, and
// meanwhile idle kept-alive connections are closed to make room.
constexpr std::size_t max_connections = 256;
// How often a waiting connection looks at the stop flag.
constexpr auto slice = std::chrono::milliseconds(100);

// A connection's bytes, with the bounds above and the server's stop: every
// wait ends within a slice of the stop.
class connstream final : public httplib::Stream {
public:
    connstream(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    // A request begins: its reads must end by the bound from now.
    void begin_request() {
        read_until_ = steady::now() + request_time;
        write_until_.reset();
    }
    bool expired() const { return expired_; }
    bool buffered() const { return off_ < len_; }

    // Waits for `events` until `until`; false on the stop or the time up.
    bool wait(short events, steady::time_point until) {
        for (;;) {
            if (stopping_.load()) return false;
            const auto now = steady::now();
            if (now >= until) return false;
            const auto left = std::min<steady::duration>(until - now, slice);
            pollfd p{fd_, events, 0};
            const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            const int n = poll(&p, 1, ms);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }

    bool is_readable() const override { return buffered() || const_cast<connstream*>(this)->readable(); }
    bool is_writable() const override { return const_cast<connstream*>(this)->writable(); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (!buffered()) {
            if (!readable()) return -1;
            const ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
            if (n <= 0) return n;
            off_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        const std::size_t k = std::min(size, len_ - off_);
        std::memcpy(ptr, buf_ + off_, k);
        off_ += k;
        return static_cast<ssize_t>(k);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (!writable()) return -1;
        return send(fd_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    bool readable() {
        const auto until = std::min(read_until_, steady::now() + gap_time);
        if (wait(POLLIN, until)) return true;
        // Too slow, or stopping: this request fails and the connection ends.
        expired_ = true;
        return false;
    }
    bool writable() {
        if (!write_until_) write_until_ = steady::now() + answer_time;
        if (wait(POLLOUT, *write_until_)) return true;
        expired_ = true;
        return false;
    }
    void address(bool peer, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t n = sizeof a;
        auto* sa = reinterpret_cast<sockaddr*>(&a);
        ip.clear();
        port = 0;
        if ((peer ? getpeername(fd_, sa, &n) : getsockname(fd_, sa, &n)) != 0) return;
        char host[NI_MAXHOST], serv[NI_MAXSERV];
        if (getnameinfo(sa, n, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) return;
        ip = host;
        port = std::atoi(serv);
    }

    int fd_;
    const std::atomic<bool>& stopping_;
    char buf_[4096];
    std::size_t off_ = 0, len_ = 0;
    steady::time_point read_until_ = steady::now() + request_time;
    std::optional<steady::time_point> write_until_;
    bool expired_ = false;
};

// A thread for each connection up to max_connections; the others wait in
// turn. Threads stay for the next connection until the server ends.
class connpool final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> hold(m_);
        jobs_.push_back(std::move(fn));
        if (jobs_.size() > idle_ && threads_.size() < max_connections) {
            threads_.emplace_back([this] { work(); });
        } else {
            cv_.notify_one();
        }
        count();
    }
    void shutdown() override {
        {
            std::unique_lock<std::mutex> hold(m_);
            ended_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // Connections waiting for a thread: an idle one then gives way.
    bool crowded() const { return waiting_.load() > 0; }

private:
    // Under the lock: how many connections no thread will take soon.
    void count() {
        const bool full = threads_.size() >= max_connections && jobs_.size() > idle_;
        waiting_.store(full ? jobs_.size() - idle_ : 0);
    }
    void work() {
        std::unique_lock<std::mutex> hold(m_);
        for (;;) {
            ++idle_;
            cv_.wait(hold, [&] { return !jobs_.empty() || ended_; });
            --idle_;
            if (jobs_.empty()) return;
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            count();
            hold.unlock();
            fn();
            hold.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool ended_ = false;
    std::atomic<std::size_t> waiting_{0};
};

// The HTTP library's server with connections served by connstream and
// connpool: bounded in time, ended by the stop whatever the client does.
class webserver final : public httplib::Server {
public:
    webserver() {
        new_task_queue = [this] { return pool_ = new connpool; };
        // One server to a port: no SO_REUSEPORT, which would let a second
        // one share it and the kernel spread the requests between them.
        set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
    }
    // Many clients may connect at once: a longer queue of connections than
    // the library's.
    void deepen_backlog() { ::listen(svr_sock_, 128); }
    // Stops this process's server, from another thread than the one in
    // listen(), which must be `listener`. The listening socket is shared with
    // the other server processes: it is not shut down (the library's stop
    // would end theirs too) but left, and the listener's wait for a
    // connection interrupted by a signal. Called until listen() returns.
    void halt(pthread_t listener) {
        stopping_.store(true);
        const socket_t was = svr_sock_.exchange(INVALID_SOCKET);
        if (was != INVALID_SOCKET) listening_ = was;
        pthread_kill(listener, SIGUSR1);
    }
    // After listen() returned: this process's copy of the listening socket.
    void close_listening() {
        if (listening_ != INVALID_SOCKET) ::close(listening_);
        listening_ = INVALID_SOCKET;
    }
    // Called on each request before it is answered.
    std::function<void(httplib::Request&)> setup;

private:
    bool process_and_close_socket(socket_t sock) override {
        int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connstream strm(sock, stopping_);
        bool ok = false;
        for (int served = 0; served < keepalive_requests; ++served) {
            if (!strm.buffered()) {
                // The first request comes soon; a kept-alive connection waits
                // for the next while no other connection waits for a thread.
                const auto until = steady::now() + (served == 0 ? gap_time : idle_time);
                bool ready = false;
                while (!ready && steady::now() < until && !stopping_.load()) {
                    if (served > 0 && pool_ != nullptr && pool_->crowded()) break;
                    ready = strm.wait(POLLIN, std::min(until, steady::now() + slice));
                }
                if (!ready) break;
            }
            strm.begin_request();
            const bool last = served + 1 == keepalive_requests || stopping_.load();
            bool closed = false;
            ok = process_request(strm, last, closed, setup);
            if (!ok || closed || strm.expired() || stopping_.load()) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    std::atomic<bool> stopping_{false};
    std::atomic<socket_t> listening_{INVALID_SOCKET};
    connpool* pool_ = nullptr;
};

// The names a request's Host may give: the bound address, localhost and the
// names allowed, each with the port. Any other name may be one an attacker
// points at this machine (DNS rebinding), so that a page of theirs reads
// the experiment as its own origin. With a wildcard address every numeric
// address is taken too (no attacker's page has one as its origin).
struct hostcheck {
    std::vector<std::string> names;  // host parts, lower case, IPv6 in brackets
    int port = 0;
    bool any_numeric = false;

    bool allows(std::string_view header) const {
        const std::string h = folded(header);
        std::string host = h;
        int p = 80;
        const std::size_t colon = h.rfind(':');
        if (colon != std::string::npos && h.find(']', colon) == std::string::npos) {
            host = h.substr(0, colon);
            const std::string_view digits = std::string_view(h).substr(colon + 1);
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), p);
            if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
        }
        if (p != port || host.empty()) return false;
        if (std::find(names.begin(), names.end(), host) != names.end()) return true;
        if (!any_numeric) return false;
        unsigned char raw[16];
        if (host.front() == '[' && host.back() == ']') {
            return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), raw) == 1;
        }
        return inet_pton(AF_INET, host.c_str(), raw) == 1;
    }
};

bool loopback(const std::string& addr) {
    return addr == "::1" || addr.starts_with("127.") || addr.starts_with("::ffff:127.");
}

// A reply's body gzipped at the quickest level; empty when that fails.
std::string gzipped(const std::string& body) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, body.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return r == Z_STREAM_END ? out : std::string();
}

// How many processes serve: each has its own connection to the store.
unsigned server_processes() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 2u, 16u);
}

// Answers this small are sent as they are: compressing them gains nothing.
constexpr std::size_t compress_from = 2048;

}  // namespace

void cmd_serve(const command& c, const args& a) {
    int port = default_port;
    if (const auto* p = a.find("--port")) {
        port = int_arg(c, "--port", (*p)[0]);
        if (port < 0 || port > 65535) usage_error("serve: --port is 0 to 65535 (0: any free port)");
    }
    std::string host = "127.0.0.1";
    if (const auto* b = a.find("--bind")) host = std::string((*b)[0]);
    // Only numeric addresses: a name would need a lookup, and which address
    // it gives decides who can reach the experiment.
    unsigned char raw[16];
    const bool v6 = inet_pton(AF_INET6, host.c_str(), raw) == 1;
    if (!v6 && inet_pton(AF_INET, host.c_str(), raw) != 1) {
        usage_error("serve: --bind takes a numeric IPv4 or IPv6 address, not '" + shown(host) + "'");
    }
    hostcheck hosts;
    if (const auto* names = a.find("--allow-host")) {
        for (const auto n : *names) {
            const bool fits = !n.empty() && n.size() <= 253 && std::all_of(n.begin(), n.end(), [](char ch) {
                return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.';
            });
            if (!fits) usage_error("serve: --allow-host takes a host name (letters, digits, '-' and '.'), not '" +
                                   shown(n) + "'");
            hosts.names.push_back(folded(n));
        }
    }

    webserver svr;
    svr.set_payload_max_length(max_body);
    svr.set_read_timeout(io_timeout_s);
    svr.set_write_timeout(io_timeout_s);
    svr.set_keep_alive_max_count(keepalive_requests);
    svr.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(idle_time).count());
    // The library compresses at its slowest settings: the answers here are
    // compressed by the handler instead, and only where it pays.
    svr.setup = [](httplib::Request& req) {
        const bool gzip = req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
        req.headers.erase("Accept-Encoding");
        req.headers.erase("ZELK-GZIP");
        if (gzip && !loopback(req.remote_addr)) req.set_header("ZELK-GZIP", "1");
    };
    svr.set_pre_routing_handler([&hosts](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Host") && hosts.allows(req.get_header_value("Host"))) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 421;
        res.set_header("Connection", "close");
        res.set_header("Cache-Control", "no-store");
        res.set_content("{\"error\": " +
                            jsontext("this server does not answer for host '" + req.get_header_value("Host") +
                                     "' (zelk serve --allow-host NAME lets a name in)") +
                            "}\n",
                        "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    const auto answer = [](const httplib::Request& req, httplib::Response& res) {
        // Nothing here takes a body: one is refused, not left unread.
        const bool body = !req.body.empty() || req.has_header("Transfer-Encoding") ||
                          (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
        if (body) {
            res.status = 413;
            res.set_header("Connection", "close");
            res.set_content("{\"error\": \"a GET request has no body\"}\n", "application/json");
            return;
        }
        reply r = respond(req.target);
        res.status = r.status;
        res.set_header("X-Content-Type-Options", "nosniff");
        // The assets change only with the program; the data at any time.
        const bool asset = req.target.starts_with("/assets/");
        res.set_header("Cache-Control", asset && r.status == 200 ? "max-age=600" : "no-store");
        // The pages run only their own scripts, and nothing else may frame them.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
        res.set_header("Vary", "Accept-Encoding");
        if (r.body.size() >= compress_from && req.has_header("ZELK-GZIP")) {
            std::string z = gzipped(r.body);
            if (!z.empty()) {
                res.set_header("Content-Encoding", "gzip");
                r.body = std::move(z);
            }
        }
        res.set_content(std::move(r.body), r.type.c_str());
    };
    const auto refuse = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("{\"error\": \"read-only: GET and HEAD only\"}\n", "application/json");
    };
    svr.Get(".*", answer);
    svr.Post(".*", refuse);
    svr.Put(".*", refuse);
    svr.Patch(".*", refuse);
    svr.Delete(".*", refuse);
    svr.Options(".*", refuse);

    // Ctrl-C and SIGTERM reach one waiting thread, which stops the server;
    // the library's threads never see them. SIGCHLD too, in the first
    // process: a server process that ended.
    sigset_t stopsignals;
    sigemptyset(&stopsignals);
    sigaddset(&stopsignals, SIGINT);
    sigaddset(&stopsignals, SIGTERM);
    sigset_t parentsignals = stopsignals;
    sigaddset(&parentsignals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &parentsignals, nullptr);

    const int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) failed("serve: cannot listen on " + host + " port " + std::to_string(port));
    svr.deepen_backlog();
    hosts.port = bound;
    const bool wildcard = host == "0.0.0.0" || host == "::";
    const std::string shownhost = v6 ? "[" + folded(host) + "]" : host;
    hosts.names.push_back(shownhost);
    hosts.names.push_back("localhost");
    hosts.any_numeric = wildcard;

    // The store is one connection to a process, used by one thread at a
    // time: several processes share the listening socket, each with its own
    // connection, so that one long answer holds up only its own process.
    // Forked before any thread starts; each opens the experiment itself and
    // says so through a pipe before the next is started.
    std::vector<pid_t> servers;
    const auto stopall = [&] {
        for (const pid_t pid : servers) kill(pid, SIGTERM);
    };
    // Ends the server processes (stopped or not) and gives the worst status.
    const auto reap = [&] {
        int worst = 0;
        for (const pid_t pid : servers) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : exit_failed;
            worst = std::max(worst, code);
        }
        servers.clear();
        return worst;
    };
    for (unsigned k = 0; k < server_processes(); ++k) {
        int fds[2];
        if (pipe(fds) != 0) {
            stopall();
            reap();
            failed("serve: cannot make a pipe: " + std::string(std::strerror(errno)));
        }
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            stopall();
            reap();
            failed("serve: cannot start a server process: " + std::string(std::strerror(errno)));
        }
        if (pid == 0) {
            // Ends with the first process, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() == 1) return;
            close(fds[0]);
            // The experiment must open before anyone is told to look at it.
            connect();
            finish(0, "");
            const char yes = 'y';
            if (::write(fds[1], &yes, 1) != 1) failed("serve: the first process is gone");
            close(fds[1]);
            sigset_t chld;
            sigemptyset(&chld);
            sigaddset(&chld, SIGCHLD);
            pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
            // SIGUSR1 only interrupts the wait for a connection (no restart).
            struct sigaction wake {};
            wake.sa_handler = [](int) {};
            sigemptyset(&wake.sa_mask);
            sigaction(SIGUSR1, &wake, nullptr);
            const pthread_t listener = pthread_self();
            std::atomic<bool> ended{false};
            std::thread waiter([&] {
                int sig = 0;
                sigwait(&stopsignals, &sig);
                // Until the listener is out of its wait, however it was when
                // the signal came.
                while (!ended.load()) {
                    svr.halt(listener);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            const bool ok = svr.listen_after_bind();
            ended.store(true);
            pthread_kill(waiter.native_handle(), SIGTERM);
            waiter.join();
            svr.close_listening();
            if (!ok) failed("serve: the server failed");
            return;
        }
        close(fds[1]);
        servers.push_back(pid);
        // One after another: an experiment that does not open is said once.
        char got = 0;
        ssize_t n;
        while ((n = ::read(fds[0], &got, 1)) < 0 && errno == EINTR) {
        }
        close(fds[0]);
        if (n != 1 || got != 'y') {
            // The process that could not open the experiment said why, and ended.
            stopall();
            const int worst = reap();
            std::exit(worst != 0 ? worst : exit_failed);
        }
    }

    // The wildcard is no address to visit: this machine's loopback is.
    const std::string urlhost = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "[::1]" : shownhost;
    const std::string url = "http://" + urlhost + ":" + std::to_string(bound) + "/";
    put(url + "\n");
    flush();
    if (!loopback(host)) {
        std::fprintf(stderr,
                     "zelk: serve: warning: listening on %s port %d: anyone who reaches this machine%s there "
                     "reads the whole experiment (there is no login)\n",
                     host.c_str(), bound, wildcard ? " on any of its addresses" : "");
    }
    std::fprintf(stderr, "zelk: serve: the experiment at %s (read-only); Ctrl-C stops\n", url.c_str());
    if (a.has("--open")) openbrowser(url);

    // Until a stop signal, or until a server process ends by itself.
    bool failure = false;
    for (;;) {
        int sig = 0;
        sigwait(&parentsignals, &sig);
        if (sig != SIGCHLD) break;
        int status = 0;
        bool gone = false;
        for (const pid_t pid : servers) gone = gone || waitpid(pid, &status, WNOHANG) == pid;
        if (gone) {
            // Reaped here: reap() must not wait for it again.
            failure = true;
            break;
        }
    }
    stopall();
    if (failure) {
        for (const pid_t pid : servers) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        failed("serve: a server process ended by itself; the server stops");
    }
    if (reap() != 0) failed("serve: the server failed");
    std::fprintf(stderr, "zelk: serve: stopped\n");
}

}  // namespace tool
