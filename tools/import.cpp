// zelk import: spectra from the files detector software writes, with what
// those files say about the measurement (times, start, source, detector).
#include "import.h"

#include <sched.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "calcheck.h"
#include "efit.h"
#include "quib.h"
#include "tool.h"
#include "util.h"
#include "zelkfacts.h"

namespace tool {

namespace {

// A calibration the file states that is none (see caldecide).
constexpr std::string_view file_calibration = "file_calibration";

std::string basename(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string stem(std::string_view path) {
    std::string b = basename(path);
    auto dot = b.rfind('.');
    return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

[[noreturn]] void badfile(std::string_view path, const std::string& why) {
    failed("import: " + shown(path) + ": " + why);
}

// The width model's facts, as zelk fit stores them.
constexpr std::string_view widthkey[3] = {"fwhm_w0", "fwhm_w1", "fwhm_w2"};

// One line on standard error; the import goes on.
void warn(std::string_view path, const std::string& what) {
    std::fprintf(stderr, "zelk: import: %s: warning: %s\n", shown(path).c_str(), what.c_str());
}

// The file's width calibration as the width model zelk fit stores: FWHM² =
// w0 + w1·E + w2·E² (keV) fitted to its widths with every term non-negative
// (calib::fitwidthpoints, each width weighted alike), kept only when its FWHM
// is positive and finite at every channel of positive energy (the widths'
// own energies when the file has no energy calibration). None, with a
// warning, when no such model results.
std::optional<std::array<double, 3>> widthmodel(const dfmt::spectrum& s, std::size_t channels,
                                                 std::vector<std::string>& warnings) {
    const auto& w = s.widths;
    if (w.empty()) return std::nullopt;
    std::vector<double> e, f;
    for (const auto& [x, y] : w) {
        e.push_back(x);
        f.push_back(y);
    }
    calib::widthfit fit;
    std::string err;
    if (!calib::fitwidthpoints(e, f, std::vector<double>(e.size(), 0.0), fit, err)) {
        warnings.push_back("the width calibration gives no width model: " + err + "; none is kept");
        return std::nullopt;
    }
    auto bad = [&](double x) { return x > 0 && (!(fit.fit.value(x) > 0) || !std::isfinite(fit.fwhm(x))); };
    std::optional<double> at;
    if (!s.energy.empty()) {
        for (std::size_t c = 0; c < channels && !at; ++c) {
            const double x = static_cast<double>(s.first) + static_cast<double>(c);
            double v = 0;
            for (std::size_t k = s.energy.size(); k-- > 0;) v = v * x + s.energy[k];
            if (bad(v)) at = v;
        }
    } else {
        for (double x : e) {
            if (!at && bad(x)) at = x;
        }
    }
    if (at) {
        warnings.push_back("the width calibration's model is not positive at " + dfmt::shortest(*at) + " keV; none is kept");
        return std::nullopt;
    }
    return std::array<double, 3>{fit.fit.c[0], fit.fit.c[1], fit.fit.c[2]};
}

// The file's calibration as a fact: its coefficients as the file gives them.
std::string caltextfact(const std::vector<double>& c, std::string_view why) {
    std::string o;
    for (double v : c) o += dfmt::shortest(v) + " ";
    return o + "keV (" + std::string(why) + "; not used)";
}

// The energy polynomial coefficients (keV) of the spectrum `s` as the store
// will keep them, in `p` (none when it has none). A calibration whose energy
// does not rise over the spectrum's channels is none: it is kept as the fact
// `file_calibration`, with a warning. One whose energies are not finite
// refuses the file. The errors and correlations the file states go along (as
// many errors as coefficients kept, the correlations in the store's order).
// The text is made by calencode, on the storing thread (the store's encoder
// keeps its failure for the process).
void caldecide(std::string_view path, const dfmt::spectrum& s, importdecoded::part& p) {
    std::vector<double> c = s.energy;
    const std::vector<double>& err = s.energy_err;
    const std::vector<double>& corr = s.energy_corr;
    while (!c.empty() && c.back() == 0) c.pop_back();
    if (c.empty()) return;
    if (c.size() > 4)
        badfile(path, "the energy calibration has " + std::to_string(c.size()) + " terms; at most 4 can be kept");
    std::vector<double> stored(c.size());
    for (std::size_t k = 0; k < c.size(); ++k) {
        // The store keeps calibrations in single precision.
        p.record[k] = static_cast<float>(c[k]);
        if (!std::isfinite(p.record[k])) badfile(path, "an energy calibration coefficient is out of range");
        stored[k] = p.record[k];
    }
    const auto v = calib::checkcal(stored, s.first, static_cast<std::int64_t>(s.counts.size()), true);
    if (v.fault == calib::calverdict::not_finite) badfile(path, "the energy calibration is refused: " + v.why);
    if (v.fault == calib::calverdict::not_increasing) {
        p.warnings.push_back("the energy calibration is no calibration: " + v.why +
                             "; it is kept as the fact file_calibration");
        p.item.file_calibration = caltextfact(s.energy, "the energy does not rise over the channels");
        return;
    }
    for (std::size_t k = 0; k < c.size() && k < err.size(); ++k) p.record[4 + k] = static_cast<float>(err[k]);
    for (std::size_t k = 0; k < 6 && k < corr.size(); ++k) p.record[8 + k] = static_cast<float>(corr[k]);
    for (int k = 4; k < 14; ++k)
        if (!std::isfinite(p.record[k])) badfile(path, "an energy calibration error is out of range");
    p.encode = true;
    p.terms = static_cast<int>(c.size());
}

// The store's calibration text of what caldecide kept.
std::string calencode(std::string_view path, const importdecoded::part& p) {
    const std::string kind = p.terms == 2 ? "linear" : "poly";
    char text[zelk_text_max];
    int len = zelk_text_max, st = 1;
    secal(text, len, kind.data(), static_cast<int>(kind.size()), "keV", 3, p.terms, p.record, st);
    if (st != 0) badfile(path, "the energy calibration cannot be kept");
    return std::string(text, static_cast<std::size_t>(len));
}

std::vector<std::int32_t> wholecounts(std::string_view path, const dfmt::spectrum& s) {
    if (s.counts.empty()) badfile(path, "a spectrum without channels");
    if (s.counts.size() > static_cast<std::size_t>(zelk_counts_max))
        badfile(path, std::to_string(s.counts.size()) + " channels are more than a spectrum holds");
    // The first channel is checked alone first: first + size - 1 with a first
    // near 2^63 would overflow.
    if (s.first < INT32_MIN || s.first > INT32_MAX ||
        s.first + static_cast<std::int64_t>(s.counts.size()) - 1 > INT32_MAX)
        badfile(path, "channel numbers beyond the 32-bit range");
    std::vector<std::int32_t> out(s.counts.size());
    for (std::size_t k = 0; k < s.counts.size(); ++k) {
        const double v = s.counts[k];
        if (v != std::floor(v) || v < 0 || v > INT32_MAX) {
            // The message is built only for the count that fails.
            const std::string at = "channel " + std::to_string(s.first + static_cast<std::int64_t>(k)) + ": count " +
                                   dfmt::shortest(v);
            if (v != std::floor(v)) badfile(path, at + " is not a whole number");
            if (v < 0) badfile(path, at + " is negative");
            badfile(path, at + " does not fit 32 bits");
        }
        out[k] = static_cast<std::int32_t>(v);
    }
    return out;
}

}  // namespace


importfile importread(std::string_view path, std::string_view format) {
    importfile f;
    f.path = std::string(path);
    std::error_code ec;
    if (std::filesystem::is_directory(f.path, ec)) badfile(path, "is a folder");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(f.path.c_str(), "rb"), std::fclose);
    if (!in) badfile(path, std::string("cannot open: ") + std::strerror(errno));
    const dfmt::format* named = format.empty() ? nullptr : dfmt::find(format);
    // A regular file's size, to refuse one too large before reading it all.
    std::uint64_t size = 0;
    const bool sized = std::filesystem::is_regular_file(f.path, ec) && !ec;
    if (sized) size = std::filesystem::file_size(f.path, ec);
    std::uint64_t bound = 0;  // the most bytes read; set once the head is in
    std::string what;         // the format the bound is of, for the message
    const auto toolarge = [&] {
        badfile(path, "the file is larger than " + std::to_string(bound) + " bytes, the most read of " + what);
    };
    for (;;) {
        // Straight into the file's bytes: the head first, then a regular
        // file's rest and one byte more (to see where it ends), or a pipe's
        // in pieces of 1 MiB.
        const std::size_t have = f.data.size();
        std::size_t want = std::size_t{1} << 20;
        if (bound == 0)
            want = dfmt::detect_head - have;
        else if (sized && size >= have)
            want = static_cast<std::size_t>(std::min<std::uint64_t>(size - have + 1, want));
        f.data.resize(have + want);
        const std::size_t got = std::fread(f.data.data() + have, 1, want, in.get());
        f.data.resize(have + got);
        if (got < want && std::ferror(in.get())) badfile(path, "cannot read");
        const bool end = got < want;
        if (bound == 0 && (end || f.data.size() >= dfmt::detect_head)) {
            // The head decides the bound: the named format's, else the
            // largest of the formats whose detector takes the head. A head
            // that none takes (zero bytes, a binary of another kind) is
            // refused before more is read; blanks alone may still begin a
            // text file.
            if (named) {
                bound = named->max_bytes;
                what = "a " + std::string(named->name) + " file";
            } else {
                for (const auto& fm : dfmt::formats())
                    if (fm.detect(f.data) > 0 && fm.max_bytes > bound) {
                        bound = fm.max_bytes;
                        what = "a " + std::string(fm.name) + " file";
                    }
                if (bound == 0 && !end && dfmt::skip_bom_blanks(f.data).empty()) {
                    bound = dfmt::find("csv")->max_bytes;
                    what = "a text file";
                }
                if (bound == 0) {
                    if (f.data.empty()) badfile(path, "the file is empty");
                    badfile(path, "not a spectrum file of a known format (zelk import --help lists them)");
                }
            }
            if (sized && size > bound) toolarge();
        }
        if (bound != 0 && f.data.size() > bound) toolarge();
        if (end) break;
    }
    return f;
}

importdecoded importdecode(std::string_view path, std::string_view format) {
    importdecoded d;
    d.path = std::string(path);
    dfmt::measurement m;
    try {
        const importfile f = importread(path, format);
        if (f.data.empty()) badfile(f.path, "the file is empty");
        const dfmt::format* fm = format.empty() ? dfmt::detect(f.data, f.path) : dfmt::find(format);
        if (!fm) badfile(f.path, "not a spectrum file of a known format (zelk import --help lists them)");
        try {
            m = fm->read(f.data);
        } catch (const dfmt::error& e) {
            badfile(f.path, std::string(fm->name) + ": " + shown(e.what()));
        }
        d.format = std::string(fm->name);
    } catch (...) {
        d.failure = std::current_exception();
        return d;
    }
    for (const auto& w : m.warnings) d.warnings.push_back(d.format + ": " + shown(w));
    std::set<std::string> roles;
    for (const auto& s : m.spectra) d.distinct = d.distinct && !s.role.empty() && roles.insert(s.role).second;
    for (auto& s : m.spectra) {
        importdecoded::part& p = d.parts.emplace_back();
        p.role = s.role;
        try {
            p.item.file = basename(d.path);
            p.item.format = d.format;
            p.item.counts = wholecounts(d.path, s);
            // The store keeps finite times only: refused here, before anything is made.
            for (const auto& [what, t] : {std::pair{"live", s.live}, std::pair{"real", s.real}})
                if (t && !std::isfinite(*t)) badfile(d.path, std::string("the ") + what + " time is not a finite number");
            caldecide(d.path, s, p);
            if (!s.placeholder_energy.empty())
                p.item.file_calibration =
                    caltextfact(s.placeholder_energy, "a placeholder the writer puts in an uncalibrated file");
            p.item.width = widthmodel(s, p.item.counts.size(), p.warnings);
        } catch (...) {
            p.failure = std::current_exception();
            break;
        }
        p.item.spectrum = std::move(s);
        std::vector<double>().swap(p.item.spectrum.counts);  // kept once, as `counts`
    }
    return d;
}

std::vector<importitem> importname(importdecoded& d, std::string_view name, std::set<std::string>& names) {
    if (d.failure) std::rethrow_exception(d.failure);
    for (const auto& w : d.warnings) warn(d.path, w);
    std::string base = name.empty() ? stem(d.path) : std::string(name);
    // x.spe and x.chn in one import: the second keeps its extension.
    if (name.empty() && names.count(base) && !names.count(basename(d.path))) {
        warn(d.path, "the name " + shown(base) + " is taken by another file of this import; stored as " +
                         shown(basename(d.path)));
        base = basename(d.path);
    }
    if (base.empty() || base.size() > static_cast<std::size_t>(zelk_name_max))
        badfile(d.path, "no usable spectrum name (give one with --name)");
    std::vector<importitem> items;
    for (std::size_t k = 0; k < d.parts.size(); ++k) {
        importdecoded::part& p = d.parts[k];
        std::string n = k == 0 ? base : base + "/" + (d.distinct ? p.role : std::to_string(k + 1));
        if (n.size() > static_cast<std::size_t>(zelk_name_max))
            badfile(d.path, "the spectrum name " + shown(n) + " is too long");
        if (!names.insert(n).second)
            badfile(d.path, "a second spectrum named " + shown(n) + " in this import (give --name, one file at a time)");
        if (p.failure) std::rethrow_exception(p.failure);
        for (const auto& w : p.warnings) warn(d.path, w);
        if (p.encode) p.item.calibration = calencode(d.path, p);
        p.item.name = std::move(n);
        items.push_back(std::move(p.item));
    }
    return items;
}


void importstore(const std::vector<importitem>& items) {
    for (const auto& it : items) {
        const int namelen = static_cast<int>(it.name.size());
        sid id = 0;
        int st = 1;
        sname(id, it.name.data(), namelen, st);
        if (st == 0) {
            sdel(id, st);
            if (st != 0) store_failed();
        } else if (st != zst::notfound) {
            store_failed();
        }
        const auto n = static_cast<std::int32_t>(it.counts.size());
        const auto first = static_cast<std::int32_t>(it.spectrum.first);
        sdef(id, sshape{first, n, 0, 0, 4}, it.name.data(), namelen, st);
        if (st != 0) store_failed();
        swrite(id, first, n, 0, 0, it.counts.data(), 4, st);
        if (st != 0) store_failed();
        std::string title = it.spectrum.title.substr(0, static_cast<std::size_t>(zelk_text_max));
        if (!title.empty()) swtit(id, title.data(), static_cast<int>(title.size()), st);
        if (st != 0) store_failed();
        if (!it.calibration.empty()) swcal(id, it.calibration.data(), static_cast<int>(it.calibration.size()), st);
        if (st != 0) store_failed();
        auto text = [&](std::string_view key, const std::string& v) {
            if (v.empty()) return;
            swfacttext(id, key, std::string_view(v).substr(0, static_cast<std::size_t>(zelk_text_max)), st);
            if (st != 0) store_failed();
        };
        if (it.spectrum.live) swfactnum(id, zfact::live_time, *it.spectrum.live, st);
        if (st != 0) store_failed();
        if (it.spectrum.real) swfactnum(id, zfact::real_time, *it.spectrum.real, st);
        if (st != 0) store_failed();
        if (it.width) {
            for (int k = 0; k < 3; ++k) {
                swfactnum(id, widthkey[k], (*it.width)[static_cast<std::size_t>(k)], st);
                if (st != 0) store_failed();
            }
        }
        text(zfact::start_time, it.spectrum.start);
        text(zfact::source, it.file);
        text(zfact::format, it.format);
        text(zfact::detector, it.spectrum.detector);
        text(file_calibration, it.file_calibration);
    }
}


namespace {

// --live and --real give every spectrum its times, over what a file says.
void settimes(std::vector<importitem>& items, std::optional<double> live, std::optional<double> real) {
    for (auto& it : items) {
        const auto l = live ? live : it.spectrum.live, r = real ? real : it.spectrum.real;
        if (l && r && *l > *r)
            failed("import: " + shown(it.name) + ": the live time " + dfmt::shortest(*l) + " s exceeds the real time " +
                   dfmt::shortest(*r) + " s");
        for (auto [given, held, what] : {std::tuple{live, &it.spectrum.live, "live"}, std::tuple{real, &it.spectrum.real, "real"}}) {
            if (given && *held && **held != *given)
                warn(it.file, std::string("the file's ") + what + " time of " + shown(it.name) + ", " +
                                  dfmt::shortest(**held) + " s, is replaced by --" + what + " " + dfmt::shortest(*given));
        }
        it.spectrum.live = l;
        it.spectrum.real = r;
    }
}

// A time in seconds of --live or --real: a finite number of zero or more.
std::optional<double> seconds_arg(const args& a, std::string_view option) {
    const auto* v = a.find(option);
    if (!v) return std::nullopt;
    const std::string_view text = (*v)[0];
    double t = 0;
    if (!dfmt::number(dfmt::trim(text), t) || !std::isfinite(t) || t < 0)
        usage_error("import: " + std::string(option) + " is not a number of seconds of 0 or more: '" + shown(text) + "'");
    return t;
}

// Decodes the files of an import on several threads, up to twice as many
// files ahead of the one being stored as there are threads, and hands them
// out in the order given. Only regular files are read ahead: a pipe, device
// or folder is read by next() when its turn comes, as one thread would (so a
// pipe is not drained, nor waited for, when an earlier file is refused).
class decoder {
public:
    decoder(const std::vector<std::string_view>& paths, std::string_view format, unsigned threads)
        : paths_(paths), format_(format), slots_(2 * std::size_t{threads}), here_(slots_.size()) {
        // Fewer threads when no more can be started; none: the caller
        // decodes on its own.
        try {
            for (unsigned k = 0; k < threads; ++k) threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) throw;
        }
    }
    ~decoder() {
        {
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        room_.notify_all();
        for (auto& t : threads_) t.join();
    }
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;

    // The next file's, in the order given; waits for it.
    importdecoded next() {
        std::unique_lock<std::mutex> l(m_);
        auto& slot = slots_[taken_ % slots_.size()];
        if (!slot) {
            waiting_ = true;
            ready_.wait(l, [&] { return slot.has_value(); });
            waiting_ = false;
        }
        importdecoded d = std::move(*slot);
        slot.reset();
        const bool here = here_[taken_ % slots_.size()];
        const std::size_t i = taken_++;
        // One slot more is free: one thread may go on, the others sleep on.
        const bool wake = idle_ > 0;
        l.unlock();
        if (wake) room_.notify_one();
        return here ? importdecode(paths_[i], format_) : std::move(d);
    }

private:
    void work() {
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock<std::mutex> l(m_);
                ++idle_;
                room_.wait(l, [&] { return stop_ || handed_ >= paths_.size() || handed_ < taken_ + slots_.size(); });
                --idle_;
                if (stop_ || handed_ >= paths_.size()) return;
                i = handed_++;
            }
            importdecoded d;
            std::error_code ec;
            const bool here = !std::filesystem::is_regular_file(std::string(paths_[i]), ec);
            try {
                if (!here) d = importdecode(paths_[i], format_);
            } catch (...) {  // out of memory and the like: thrown where a one-by-one import would
                d = importdecoded{};
                d.path = std::string(paths_[i]);
                d.failure = std::current_exception();
            }
            bool wake = false;
            {
                std::lock_guard<std::mutex> l(m_);
                slots_[i % slots_.size()] = std::move(d);
                here_[i % slots_.size()] = here;
                wake = waiting_ && i == taken_;
            }
            if (wake) ready_.notify_one();
        }
    }

    const std::vector<std::string_view>& paths_;
    const std::string_view format_;
    std::vector<std::optional<importdecoded>> slots_;  // file i in slot i % size
    std::vector<bool> here_;                            // slot i % size: file i is to be read by next()
    std::size_t handed_ = 0;  // files given to a thread
    std::size_t taken_ = 0;   // files handed out by next
    unsigned idle_ = 0;       // threads waiting for a free slot
    bool waiting_ = false;    // next() waits for its file
    bool stop_ = false;
    std::mutex m_;
    std::condition_variable ready_, room_;
    std::vector<std::thread> threads_;
};

// -j N: the threads that decode; default the processors this process may run on.
unsigned jobs_arg(const args& a) {
    if (const auto* v = a.find("-j")) {
        const std::string_view text = (*v)[0];
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > 1024)
            usage_error("import: -j is a number of threads from 1 to 1024, not '" + shown(text) + "'");
        return n;
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    return std::max(std::thread::hardware_concurrency(), 1U);
}

}  // namespace

void cmd_import(const command& c, const args& a) {
    std::string_view name, format;
    const auto live = seconds_arg(a, "--live"), real = seconds_arg(a, "--real");
    if (live && real && *live > *real) usage_error("import: the live time exceeds the real time");
    if (const auto* v = a.find("--name")) name = name_arg(c, (*v)[0]);
    if (const auto* v = a.find("--format")) {
        format = (*v)[0];
        if (!dfmt::find(format)) {
            std::string known;
            for (const auto& f : dfmt::formats()) known += (known.empty() ? "" : ", ") + std::string(f.name);
            usage_error("import: --format is one of " + known + ", not '" + shown(format) + "'");
        }
    }
    const auto jobs = static_cast<unsigned>(std::min<std::size_t>(jobs_arg(a), a.pos.size()));
    if (!name.empty() && a.pos.size() > 1) usage_error("import: --name names the spectra of one file only");
    // File by file in the one transaction: each is read and decoded (on
    // `jobs` threads, a few files ahead, when there are more than one), then
    // named, checked and stored in the order given, then its bytes and counts
    // are let go. Messages come in that order too, as one thread would give
    // them. The experiment is reached once the first file has been decoded,
    // so a refused single file makes none.
    std::optional<decoder> pool;
    if (jobs > 1) {
        try {
            pool.emplace(a.pos, format, jobs);
        } catch (const std::system_error&) {  // no thread could be started
        }
    }
    std::set<std::string> names;
    std::string report;
    bool connected = false;
    for (auto p : a.pos) {
        std::vector<importitem> items;
        {
            importdecoded d = pool ? pool->next() : importdecode(p, format);
            items = importname(d, name, names);
        }
        settimes(items, live, real);
        if (!connected) connect(true);
        connected = true;
        importstore(items);
        for (const auto& it : items)
            report += shown(it.name) + ": " + std::to_string(it.counts.size()) + " channels, " + it.format + "\n";
    }
    finish(0, "");
    put(report);
    flush();
}

}  // namespace tool
