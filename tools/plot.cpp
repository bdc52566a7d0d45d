// zelk plot: a spectrum as a standalone SVG picture, with marked channels,
// reference lines and the peaks that the suite's own peak search accepts.
//
// The picture is written by hand (no library beyond the standard one): a
// white page, the axes with ticks, labels and a light grid, the counts as a
// step line (or, when there are more channels than pixels, as the band
// between the smallest and the largest count of each pixel column, so that
// no narrow peak gets lost), and the marks on top.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "autowidth.h"
#include "calread.h"
#include "fitcore.h"
#include "gsearch.h"
#include "outfile.h"
#include "peaksfit.h"
#include "plotdraw.h"
#include "quib.h"
#include "tool.h"
#include "wholesearch.h"

namespace tool {

namespace plot {
namespace {

// Longest range drawn at once: four bytes a channel must stay modest.
constexpr std::int64_t most_channels = std::int64_t{1} << 24;

// Each line holds an energy and, after blanks, an optional label: "661.7 Cs-137" becomes energy
// 661.7 with the label "Cs-137". Blank lines and lines starting with # are skipped, and any other
// line without a leading number ends the command.
std::vector<refline> read_lines(std::string_view path) {
    std::string p(path);
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (f == nullptr) failed("plot: cannot read " + shown(path) + ": " + std::strerror(errno));
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        // Tested after every block, so a huge file or an endless device is given up soon after 1
        // MiB instead of filling memory.
        if (text.size() > (std::size_t{1} << 20)) {
            std::fclose(f);
            failed("plot: " + shown(path) + " is too long for a list of lines");
        }
    }
    // fread returns 0 at the end of the file and on an error alike, so ferror has to tell them
    // apart, and it must be asked before fclose ends the stream.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) failed("plot: cannot read " + shown(path));
    std::vector<refline> r;
    std::size_t at = 0;
    int lineno = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its newline. `at` then becomes text.size() + 1, which still ends
        // the loop.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++lineno;
        // Counting the carriage return as blank lets files with CRLF line ends read the same as
        // those with LF.
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && blank(line.back())) line.remove_suffix(1);
        // lineno has already been counted up here, so skipped lines count too and the number in
        // the message is the one an editor shows.
        if (line.empty() || line.front() == '#') continue;
        std::size_t cut = 0;
        while (cut < line.size() && !blank(line[cut])) ++cut;
        float e = 0;
        int st = 1;
        // Only the first word is passed, since the label behind it would not read as part of a
        // number. A nonzero st means that the word is no energy.
        ctor(line.data(), static_cast<int>(cut), 1, e, st);
        if (st != 0) {
            failed("plot: line " + std::to_string(lineno) + " of " + shown(path) +
                   " does not begin with an energy");
        }
        std::string_view label = line.substr(cut);
        while (!label.empty() && blank(label.front())) label.remove_prefix(1);
        r.push_back({e, std::string(label)});
    }
    return r;
}

// Turns the options into a request and refuses combinations that contradict each other. cmd_plot
// runs it before readspectrum connects to the store, so a mistyped option is reported without
// opening the experiment.
request readrequest(const command& c, const args& a) {
    request rq;
    rq.name = std::string(name_arg(c, a.pos[0]));
    const auto* out = a.find("-o");
    if (out == nullptr) usage_error("plot: -o FILE.svg is required; usage: " + usageline(c));
    rq.outpath = std::string((*out)[0]);
    if (rq.outpath.empty()) usage_error("plot: -o needs the name of a file");

    // The flags are needed beside the values because 0 can be a channel number; the 0 stored for a
    // missing option must not be read as a limit.
    rq.havefrom = a.has("--from");
    rq.haveto = a.has("--to");
    rq.from = rq.havefrom ? int_arg(c, "--from", (*a.find("--from"))[0]) : 0;
    rq.to = rq.haveto ? int_arg(c, "--to", (*a.find("--to"))[0]) : 0;
    if (rq.havefrom && rq.haveto && rq.from > rq.to) usage_error("plot: --from " + std::to_string(rq.from) +
                                                                 " lies above --to " + std::to_string(rq.to));
    rq.logy = a.has("--log");
    rq.energyaxis = a.has("--energy");
    // --energy has two forms. Alone it only selects the energy axis; with two values it also
    // selects the channels, which is why it then excludes --from and --to.
    if (const auto* e = a.find("--energy"); e != nullptr && !e->empty()) {
        if (e->size() != 2) usage_error("plot: --energy takes no value (the energy axis) or LO HI (an energy range)");
        if (rq.havefrom || rq.haveto) usage_error("plot: --energy LO HI and --from/--to both choose the channels; give one");
        rq.haveerange = true;
        rq.elo = real_arg(c, "--energy", (*e)[0]);
        rq.ehi = real_arg(c, "--energy", (*e)[1]);
        // Written as a negated comparison so that equal ends and a NaN are refused as well as
        // reversed ones.
        if (!(rq.elo < rq.ehi)) usage_error("plot: --energy LO HI needs LO below HI");
    }

    if (const auto* m = a.find("--mark")) {
        if (m->empty()) usage_error("plot: --mark needs channels (CH, or CH:CH for a region)");
        for (auto v : *m) {
            // The search starts at the second character, so a leading colon is never the separator
            // and a text like ":5" goes to int_arg whole. "10:20" splits into 10 and 20, and
            // "20:10" gives the same region because the ends are sorted. A single channel is
            // stored as a region with equal ends, which is how the drawing recognises it.
            auto colon = v.find(':', 1);
            if (colon == std::string_view::npos) {
                std::int64_t ch = int_arg(c, "--mark", v);
                rq.marks.push_back({ch, ch});
            } else {
                std::int64_t lo = int_arg(c, "--mark", v.substr(0, colon));
                std::int64_t hi = int_arg(c, "--mark", v.substr(colon + 1));
                rq.marks.push_back({std::min(lo, hi), std::max(lo, hi)});
            }
        }
    }

    rq.peaks = a.has("--peaks");
    rq.fit = a.has("--fit");
    if (const auto* f = a.find("--fwhm")) {
        if (!rq.peaks && !rq.fit) usage_error("plot: --fwhm belongs to --peaks or --fit");
        rq.autowidth = (*f)[0] == "auto";
        if (!rq.autowidth) rq.fwhm = real_arg(c, "--fwhm", (*f)[0]);
        // rq.fwhm holds a value even when no width was given, so this flag records that the user
        // chose it. The peak fit takes the width only then, while the peak search uses rq.fwhm
        // either way.
        rq.fwhmgiven = !rq.autowidth;
    }
    if (const auto* p = a.find("--accept")) {
        if (!rq.peaks) usage_error("plot: --accept belongs to --peaks");
        rq.accept = real_arg(c, "--accept", (*p)[0]);
    }
    if (rq.peaks) {
        // The window is built only to learn whether the width is usable; its contents are not
        // read. Testing here gives a usage error before any spectrum is read.
        static gs::window probe;
        if (!gs::mkwindow(rq.fwhm, probe)) {
            usage_error("plot: --fwhm " + num(rq.fwhm, 2) +
                        " gives no usable peak window (its half-width must be 1 to 75 channels)");
        }
    }
    if (const auto* l = a.find("--lines")) rq.lines = read_lines((*l)[0]);
    // The lines of named nuclides from the bundled table (those the web
    // view's "lines of" draws), labelled with the nuclide.
    if (const auto* nv = a.find("--nuclides")) {
        if (nv->size() != 1 || (*nv)[0].empty()) usage_error("plot: --nuclides takes a list: NUCLIDE,NUCLIDE...");
        const calib::linetable* table = nullptr;
        args none;
        // Called with empty arguments just to obtain the table, through which the nuclides are
        // looked up below.
        reflines(c, none, &table);
        std::string_view list = (*nv)[0];
        // Cuts one name off the front at each turn; without a comma, substr takes the whole rest.
        // "Co-60,Cs-137" gives two names, and a comma at the very end is harmless, but an empty
        // name between two commas matches no line and fails below.
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string_view n = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            bool any = false;
            // The nuclide must match exactly, including case. All its lines are added to those
            // already read from --lines, so the two options can be combined.
            for (const auto& g : table->lines) {
                if (g.nuclide != n) continue;
                rq.lines.push_back({g.energy, g.nuclide});
                any = true;
            }
            if (!any) failed("plot: the bundled line table has no line of " + shown(n));
        }
    }
    return rq;

}

// The channels drawn, the title, the calibration and the peaks: everything
// the picture needs from the store, checked against the request.
spectrum readspectrum(const request& rq) {
    const std::string& name = rq.name;
    connect();
    sid id = lookup(name);
    sshape s = inquire(id);
    if (s.count2 != 0) failed("plot: " + shown(name) + " has two dimensions; plot draws one");
    if (s.count1 < 1) failed("plot: " + shown(name) + " has no channels");
    // Channel numbers are widened to 64 bits, so that the ends and the length below are computed
    // without overflowing a narrower type.
    const std::int64_t sfirst = s.first1;
    const std::int64_t slast = sfirst + s.count1 - 1;
    std::int64_t lo = rq.havefrom ? rq.from : sfirst;
    std::int64_t hi = rq.haveto ? rq.to : slast;
    if (rq.haveerange) {
        // The channels whose energies lie in the range, of a calibration that
        // grows with the channel over them.
        const spectrumcal sc = readspectrumcal(id);
        if (sc.readstatus != 0) store_failed();
        if (!sc.decoded()) failed("plot: " + shown(name) + " has no calibration; --energy LO HI needs one");
        // Starts with an empty range whose ends are crossed: for channels 1 to 4096, lo is 4097
        // and hi is 0. The first channel inside pulls both ends to itself, and lo still above hi
        // after the loop means that none was found.
        lo = slast + 1;
        hi = sfirst - 1;
        double prev = -HUGE_VAL;
        for (std::int64_t ch = sfirst; ch <= slast; ++ch) {
            const double e = energy_at(sc.rec, static_cast<double>(ch));
            const bool inside = e >= rq.elo && e <= rq.ehi;
            // Growth is demanded only of channels inside the range, yet each is compared with its
            // direct neighbour, inside or not. With energies 10, 20, 15 and a range of 12 to 30,
            // the third channel is inside but lies below 20, so the command stops.
            if (inside && !(e > prev)) {
                failed("plot: the calibration of " + shown(name) + " does not grow with the channel over " +
                       num(rq.elo, 2) + ".." + num(rq.ehi, 2) + " " + std::string(sc.unitname()) +
                       "; --energy LO HI needs one that does");
            }
            if (inside) {
                lo = std::min(lo, ch);
                hi = std::max(hi, ch);
            }
            prev = e;
        }
        if (lo > hi) {
            failed("plot: no channel of " + shown(name) + " has an energy in " + num(rq.elo, 2) + ".." +
                   num(rq.ehi, 2) + " " + std::string(sc.unitname()));
        }
    }
    // Concerns limits from --from and --to; a range taken from energies already lies within the
    // spectrum.
    if (lo < sfirst || hi > slast || lo > hi) {
        failed("plot: channels " + std::to_string(lo) + ".." + std::to_string(hi) +
               " lie outside spectrum " + shown(name) + " (" + std::to_string(sfirst) + ".." +
               std::to_string(slast) + ")");
    }
    const std::int64_t n = hi - lo + 1;
    // Comes before the counts are allocated, so an oversized request ends in a message and not in
    // a huge allocation.
    if (n > most_channels) {
        failed("plot: at most " + std::to_string(most_channels) +
               " channels are drawn at once; choose fewer with --from and --to");
    }

    spectrum sp;
    sp.lo = lo;
    sp.hi = hi;
    sp.n = n;
    auto& counts = sp.counts;
    counts.resize(static_cast<std::size_t>(n));
    if (gs::readchannels(id, static_cast<long>(lo), static_cast<long>(n), counts.data()) != 0) store_failed();
    {
        // len is the capacity on the way in and the length of the title on the way out. Clamping
        // it keeps assign within the buffer whatever length is reported.
        std::vector<char> buf(zelk_text_max);
        int len = zelk_text_max;
        int st = 1;
        srtit(id, buf.data(), len, st);
        if (st != 0) store_failed();
        sp.title.assign(buf.data(), static_cast<std::size_t>(std::clamp(len, 0, zelk_text_max)));
    }
    // The calibration: none, or a record that maps channels to energies.
    const spectrumcal sc = readspectrumcal(id);
    if (sc.readstatus != 0) store_failed();
    // sc goes out of scope with this function, so the record is copied. The scales of the drawing
    // later keep a pointer to sp.cal.
    std::copy(std::begin(sc.rec), std::end(sc.rec), std::begin(sp.cal));
    const bool calibrated = sp.calibrated = sc.decoded();
    if (calibrated) sp.unit = std::string(sc.unitname());
    sp.caltext.assign(sc.text, static_cast<std::size_t>(sc.length));
    // The peak fit of the drawn channels, as zelk peaks --fit gives it.
    if (rq.fit) {
        fitchoice fc;
        fc.autowidth = rq.autowidth;
        if (rq.fwhmgiven) fc.fwhm = rq.fwhm;
        // The fit sees only the drawn channels, so a peak cut by the edge of the picture can come
        // out differently from a fit of the whole spectrum.
        fc.limit = std::make_pair(static_cast<long>(lo), static_cast<long>(hi));
        auto r = fitnamed(name, fc);
        if (auto* e = std::get_if<std::string>(&r)) failed("plot: " + shown(name) + ": " + *e);
        for (const auto& g : std::get<fitted>(r).result.regions) {
            fitcurve fcv;
            fcv.lo = g.lo;
            fcv.hi = g.hi;
            fcv.continuum = g.continuum;
            // The model is the continuum plus the curve of each peak: a continuum of 10 with
            // curves of 5 and 2 gives 17 in that channel. Starting from a copy also makes model
            // and continuum equally long, which fitlayer relies on.
            fcv.model = g.continuum;
            for (const auto& pc : g.peakcurves) {
                for (std::size_t k = 0; k < pc.size() && k < fcv.model.size(); ++k) fcv.model[k] += pc[k];
            }
            sp.fits.push_back(std::move(fcv));
        }
    }
    finish(id, name);

    const auto E = [&](double x) { return energy_at(sp.cal, x); };
    // Energies along the drawn channels must grow for an energy axis and
    // for finding a line's channel.
    bool increasing = calibrated;
    if (calibrated) {
        // Tests the edges of the channels, not their middles, because the axis runs from lo - 0.5
        // to hi + 0.5. For channels 1 to 3 the energies at 0.5, 1.5, 2.5 and 3.5 must rise. A NaN
        // fails the comparison and so counts as not rising.
        double prev = E(static_cast<double>(lo) - 0.5);
        for (std::int64_t k = 0; k < n && increasing; ++k) {
            const double e = E(static_cast<double>(lo + k) + 0.5);
            if (!(e > prev) || !std::isfinite(e)) increasing = false;
            prev = e;
        }
    }
    // The missing calibration is reported first, since without one `increasing` is false as well
    // and the next message would mislead.
    if ((rq.energyaxis || !rq.lines.empty()) && !calibrated) {
        failed("plot: " + shown(name) + " has no calibration; " +
               (rq.energyaxis ? "--energy" : "--lines") + " needs one");
    }
    if ((rq.energyaxis || !rq.lines.empty()) && !increasing) {
        failed("plot: the calibration of " + shown(name) + " does not grow with the channel over " +
               std::to_string(lo) + ".." + std::to_string(hi) + "; " +
               (rq.energyaxis ? "--energy" : "--lines") + " needs one that does");
    }

    // The peak search over the drawn channels: the merged whole-range search
    // that zelk peaks reports, so the picture shows the same peaks.
    if (rq.peaks) {
        std::vector<gs::FoundPeak> all;
        if (rq.autowidth) {
            const auto model = storedwidth(id);
            const auto ecal = storedcal(id);
            if (!model || !ecal) failed("plot: " + shown(name) + " has no width calibration; --fwhm auto needs the one zelk fit stores");
            const auto pcs = widthpieces(*ecal, *model, static_cast<long>(lo), static_cast<long>(hi));
            if (pcs.empty()) failed("plot: the width calibration of " + shown(name) + " gives no width over the channels drawn");
            // The width changes with energy, so the range is searched in pieces, each with the
            // width that widthpieces gives it.
            all = piecewise(pcs, static_cast<long>(lo), static_cast<long>(hi), [&](long plo, long phi, double w) {
                // A piece too short for its window at an edge of the drawn range has no peaks.
                static gs::window win;
                if (!gs::mkwindow(static_cast<float>(w), win) || phi - plo + 1 <= 2L * win.len) {
                    return std::vector<gs::FoundPeak>{};
                }
                // counts[0] is channel lo, so a piece starts at plo - lo: with lo 100 and plo 150
                // the search begins at element 50. plo is passed as well, so that peaks come back
                // with channel numbers of the spectrum.
                return gs::searchcounts(counts.data() + (plo - lo), phi - plo + 1, plo, static_cast<float>(w), rq.accept,
                                        nullptr);
            }, broadstructure(counts.data(), static_cast<long>(n), static_cast<long>(lo)));
        } else {
            all = gs::searchcounts(counts.data(), static_cast<long>(n), static_cast<long>(lo), rq.fwhm, rq.accept, nullptr);
        }
        for (const auto& f : all) {
            gs::peak p;
            p.number = f.number;
            p.channel = static_cast<float>(f.channel);
            p.chanerr = static_cast<float>(f.channel_err);
            p.area = f.area;
            p.areaerr = static_cast<float>(f.area_err);
            p.fwhm = f.fwhm;
            sp.found.push_back(p);
        }
    }


    return sp;
}

}  // namespace
}  // namespace plot

// The picture is finished as a string before writeout is called, so an error in the options or in
// reading the spectrum ends the command before the output file is involved.
void cmd_plot(const command& c, const args& a) {
    const plot::request rq = plot::readrequest(c, a);
    const plot::spectrum sp = plot::readspectrum(rq);
    writeout("plot", rq.outpath, plot::draw(rq, sp));
}

}  // namespace tool
