// zelk serve: a local, read-only web view of the experiment: a JSON API over
// the commands' own cores (show, peaks, integrate, identify) and the pages
// that draw on it, every asset built into the program.
#include "serve.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "fitcore.h"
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

// The store is one connection of this process: one request at a time.
std::mutex storelock;

// The commands whose cores the API runs, as their messages name them.
const command show_cmd{"show", "", "", "", {}, 1, 1, cmd_show};
const command peaks_cmd{"peaks", "", "", "", {}, 1, 1, cmd_peaks};
const command integrate_cmd{"integrate", "", "", "", {}, 1, 1, cmd_integrate};
const command identify_cmd{"identify", "", "", "", {}, 1, 1, cmd_identify};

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

reply spectra(const params& p) {
    const std::string* pattern = p.get("pattern");
    std::vector<std::pair<std::string, sshape>> all;
    int st = 1;
    // The listing only collects names and shapes; title, facts and calibration are read
    // afterwards, and just for names that match the pattern.
    slist([&](sid, std::string_view name, const sshape& s) { all.emplace_back(name, s); }, st);
    if (st != 0) store_failed();
    std::string o = "{\"spectra\": [";
    bool first = true;
    for (const auto& [name, s] : all) {
        if (pattern != nullptr && !globmatch(*pattern, name)) continue;
        const sid id = lookup(name);
        const auto facts = read_facts(id);
        o += first ? "\n" : ",\n";
        first = false;
        // name is for display, while path is the encoded form to put into a URL: "a/b" becomes
        // "a%2Fb" and so stays one path segment.
        o += "{\"name\": " + jsontext(name) + ", \"path\": " + jsontext(percentencode(name)) + ", " + shapejson(s) +
             ", \"title\": " + jsontext(read_text(id, srtit)) +
             ", \"calibrated\": " + (calibrated(id) ? "true" : "false") +
             ", \"live_time\": " + numberfact(facts, zfact::live_time) +
             ", \"real_time\": " + numberfact(facts, zfact::real_time) + "}";
    }
    return json(200, o + "\n]}\n");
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

reply peaks(const std::string& name, const params& p) {
    const args a = optionargs(p, {{"fwhm", "--fwhm"}, {"accept", "--accept"}});
    bool autowidth = false;
    // A bad fwhm or accept leaves here as a usage failure, which withstore turns into status 400.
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

// identify's own report, and the nuclides it names.
reply identify(const std::string& name, const params& p) {
    args a = optionargs(p, {{"fwhm", "--fwhm"}});
    a.pos = {name};
    const identification id = identify_spectrum(identify_cmd, a);
    finish(0, "");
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
    // Held through connecting, the work and the closing call, so two requests cannot mix their
    // reads on the one connection.
    std::lock_guard<std::mutex> hold(storelock);
    const auto endread = [] {
        int st = 1;
        sid none = 0;
        sname(none, "", 0, st);
    };
    try {
        // Has its own try block because a failed connection is the server's trouble, status 500,
        // and there is no read to end yet.
        connect();
    } catch (const failure& f) {
        return error(500, f.message);
    }
    try {
        // The reply owns its text, so it stays valid once the read has ended and the lock is
        // released.
        reply r = work();
        endread();
        return r;
    } catch (const failure& f) {
        endread();
        return error(f.exitstatus == exit_usage ? 400 : 422, f.message);
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, which would otherwise answer 500 instead
        // of 503.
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

// Splits the target, decodes the query, then picks the route by its path segments. Parameters are
// checked before withstore takes the lock, so a request with a wrong parameter is answered without
// waiting for the store. The path stays encoded until named decodes its one name segment.
reply respond(std::string_view target) {
    const std::size_t qm = target.find('?');
    const std::string_view path = target.substr(0, qm);
    const std::string_view query = qm == std::string_view::npos ? std::string_view() : target.substr(qm + 1);
    if (path.empty() || path[0] != '/') return error(400, "the target is not a path");
    std::vector<std::pair<std::string, std::string>> q;
    if (!parsequery(query, q)) return error(400, "malformed percent escape in the query");
    const auto seg = segments(path);
    // Runs answer only when the query holds nothing but the allowed parameters, each at most once.
    const auto take = [&](const std::vector<std::string_view>& allowed, auto&& answer) {
        params p = checkparams(q, allowed);
        if (!p.problem.empty()) return error(400, p.problem);
        return answer(p);
    };

    if (path == "/") return take({}, [](const params&) { return page("/index.html"); });
    if (seg.size() == 2 && seg[0] == "assets") return take({}, [&](const params&) { return page(path); });
    // Does not go through take, so any well-formed query is accepted here. The name is looked up
    // before the page is sent, so an unknown spectrum gets an error status at once.
    if (seg.size() == 2 && seg[0] == "spectrum") {
        return withstore([&] {
            std::string name;
            sid id = 0;
            reply r;
            // Keeps the status from named but replaces its JSON with plain text, since this
            // address is opened as a page.
            if (!named(seg[1], name, id, r)) return reply{r.status, "text/plain", "no such spectrum\n"};
            return page("/spectrum.html");
        });
    }
    if (seg.size() < 2 || seg[0] != "api") return {404, "text/plain", "not found\n"};
    if (seg.size() == 2 && seg[1] == "lines") {
        return take({"nuclide"}, [](const params& p) { return withstore([&] { return lines(p); }); });
    }
    // The longest form is api, spectra, the name and an action, which makes four segments.
    if (seg[1] != "spectra" || seg.size() > 4) return error(404, "no such resource");
    if (seg.size() == 2) {
        return take({"pattern"}, [](const params& p) { return withstore([&] { return spectra(p); }); });
    }
    // Empty both for "/api/spectra/NAME" and with a slash after the name; either asks for the
    // counts.
    const std::string_view what = seg.size() == 4 ? seg[3] : std::string_view();
    std::vector<std::string_view> allowed;
    if (what.empty()) {
        allowed = {};
    } else if (what == "peaks") {
        allowed = {"fwhm", "accept"};
    } else if (what == "integrate") {
        allowed = {"lo", "hi", "energy"};
    } else if (what == "identify") {
        allowed = {"fwhm"};
    } else {
        return error(404, "no such resource");
    }
    params p = checkparams(q, allowed);
    if (!p.problem.empty()) return error(400, p.problem);
    return withstore([&] {
        std::string name;
        sid id = 0;
        reply r;
        // peaks, integrate and identify take the name and not id, but the lookup still comes first
        // so that an unknown spectrum is a 404 and not a failed analysis.
        if (!named(seg[2], name, id, r)) return r;
        if (what.empty()) return spectrum(name, id);
        if (what == "peaks") return peaks(name, p);
        if (what == "integrate") return integrate(name, p);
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
    // The 16 bytes hold the larger, IPv6 form and serve only for the check; the text itself is
    // what gets bound. The result also decides on the brackets in the URL.
    const bool v6 = inet_pton(AF_INET6, host.c_str(), raw) == 1;
    if (!v6 && inet_pton(AF_INET, host.c_str(), raw) != 1) {
        usage_error("serve: --bind takes a numeric IPv4 or IPv6 address, not '" + shown(host) + "'");
    }
    // The experiment must open before anyone is told to look at it.
    connect();
    finish(0, "");

    httplib::Server svr;
    svr.set_payload_max_length(max_body);
    svr.set_read_timeout(io_timeout_s);
    svr.set_write_timeout(io_timeout_s);
    const auto answer = [](const httplib::Request& req, httplib::Response& res) {
        // Nothing here takes a body: one is refused, not left unread.
        const bool body = !req.body.empty() || req.has_header("Transfer-Encoding") ||
                          (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
        if (body) {
            res.status = 413;
            // Ends the connection, so that leftover body bytes are not taken for a next request.
            res.set_header("Connection", "close");
            res.set_content("{\"error\": \"a GET request has no body\"}\n", "application/json");
            return;
        }
        // Uses the raw target, because the library's path is already decoded and a %2F in a name
        // would then split it.
        reply r = respond(req.target);
        res.status = r.status;
        res.set_header("X-Content-Type-Options", "nosniff");
        // The assets change only with the program; the data at any time.
        const bool asset = req.target.starts_with("/assets/");
        res.set_header("Cache-Control", asset && r.status == 200 ? "max-age=600" : "no-store");
        // The pages run only their own scripts, and nothing else may frame them.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
        res.set_content(std::move(r.body), r.type.c_str());
    };
    const auto refuse = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
        res.set_content("{\"error\": \"read-only: GET and HEAD only\"}\n", "application/json");
    };
    // One pattern takes every path, as respond does the routing. The library answers HEAD through
    // the GET handlers too.
    svr.Get(".*", answer);
    svr.Post(".*", refuse);
    svr.Put(".*", refuse);
    svr.Patch(".*", refuse);
    svr.Delete(".*", refuse);
    svr.Options(".*", refuse);

    // Ctrl-C and SIGTERM reach one waiting thread, which stops the server
    // between requests; the library's threads never see them.
    sigset_t stopsignals;
    sigemptyset(&stopsignals);
    sigaddset(&stopsignals, SIGINT);
    sigaddset(&stopsignals, SIGTERM);
    // Must come before any thread starts: new threads inherit this mask, and one that left SIGINT
    // or SIGTERM unblocked could receive it and end the process.
    pthread_sigmask(SIG_BLOCK, &stopsignals, nullptr);

    // Binding is separate from listening, so the real port is known before the URL is printed.
    // Port 0 lets the system choose; a failure gives a value that is not positive.
    const int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) failed("serve: cannot listen on " + host + " port " + std::to_string(port));
    const std::string url = "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound) + "/";
    put(url + "\n");
    // The command now runs until it is stopped, so the URL must go out here and not at exit.
    flush();
    std::fprintf(stderr, "zelk: serve: the experiment at %s (read-only); Ctrl-C stops\n", url.c_str());
    if (a.has("--open")) openbrowser(url);

    // Written by this thread when the server has returned and polled by the waiter, hence atomic.
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stopsignals, &sig);
        // A signal that came before the server ran would be lost by one stop.
        while (!ended.load()) {
            svr.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Blocks until the waiter calls stop or the server ends by itself.
    const bool ok = svr.listen_after_bind();
    ended.store(true);
    // If the server ended by itself, the waiter still sits in sigwait and this signal wakes it.
    // ended is already set, so it skips the loop. The signal is blocked in that thread, so it does
    // not end the process.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // Must come before failed can leave this function, because destroying a thread that was not
    // joined terminates the program.
    waiter.join();
    if (!ok) failed("serve: the server failed");
    std::fprintf(stderr, "zelk: serve: stopped\n");
}

}  // namespace tool
