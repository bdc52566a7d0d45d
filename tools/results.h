// Analysis results as data, shared by "zelk peaks" and "zelk integrate":
// the spectra that names and patterns select, and one table of results
// written as aligned text, CSV or JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace store {
class session;
}

#include "tool.h"
#include "wholesearch.h"

namespace tool {

enum class format { table, csv, json };
// The value of --format (table when absent); a usage error otherwise.
format format_arg(const command& c, const args& a);

// One value of a result. Single-precision results keep that type, so that
// CSV and JSON give the shortest text that reads back as the same float.
struct cell {
    enum kind { none, integer, single, wide } k = none;
    double v = 0;
    std::int64_t i = 0;
    int decimals = 0;  // in the table: as the programs' reports round it

    static cell null() { return {}; }
    static cell of(std::int64_t i) { return {integer, 0, i, 0}; }
    static cell of(float v, int decimals) { return {single, v, 0, decimals}; }
    static cell of(double v, int decimals) { return {wide, v, 0, decimals}; }
};

// The spectra named by `patterns`, in order, each once: a name, or a pattern
// of "zelk list" (every spectrum whose name matches it, in name order).
// An argument that selects nothing adds a message to `errors`.
std::vector<std::string> select_spectra(const std::vector<std::string_view>& patterns,
                                        std::vector<std::string>& errors);

// Results of several spectra: `columns` after the column "spectrum"; per
// spectrum its rows (JSON: objects of `key` when `many`, else one object).
struct resulttable {
    std::vector<std::string_view> columns;
    std::string_view key;  // "peaks" or "integration"
    bool many = true;
    struct spectrum {
        std::string name;
        std::vector<std::vector<cell>> rows;
    };
    std::vector<spectrum> spectra;
};

// The whole output in the chosen form.
std::string render(const resulttable& t, format f);
// The same in pieces, for CSV and JSON, whose parts do not depend on each
// other: the head, before each spectrum the text between (`first`: none
// came before it), the spectrum's own part (of t only its columns and key
// are read), and the end (`any`: a spectrum came). render() is these in
// order. A table aligns its columns over all rows: only render() makes it,
// and these give nothing for it.
std::string render_head(const resulttable& t, format f);
std::string render_between(format f, bool first);
std::string render_spectrum(const resulttable& t, const resulttable::spectrum& s, format f);
std::string render_tail(format f, bool any);

// Each failure on standard error as "zelk: WHAT: ...", then fails the
// command (status 1) when there was any.
void report_failures(std::string_view what, const std::vector<std::string>& errors);

// The cores of the commands: the results of the spectra `names` (the store
// connected); a spectrum that cannot be analysed adds a message to `errors`
// and is left out. autowidth: each spectrum searched with the width its
// width calibration gives at each energy (opts.fwhm unused).
resulttable peaks_of(const std::vector<std::string>& names, const gs::SearchOptions& opts,
                     std::vector<std::string>& errors, bool autowidth = false);
// Channels lo..hi, or with `energy` the channels of energies lo..hi, with
// `nbg` channels at each end of the region as the continuum; 0: the default,
// continuum_default a side, fewer in a region too short for them (as many
// as leave one channel between them).
inline constexpr int continuum_default = 3;
inline constexpr int continuum_most = 4095;  // half the 8192 channels of a region
// With jobs > 1 on that many threads (tools/ordered.h), each reading through
// its session of *sessions when there is one a job.
resulttable integrations_of(const std::vector<std::string>& names, double lo, double hi, bool energy,
                            std::vector<std::string>& errors, int nbg = 0, unsigned jobs = 1,
                            std::vector<store::session>* sessions = nullptr);

// zelk integrate's integration of counts[0 .. hi - lo] (channels lo..hi):
// the first and last nbg channels estimate a straight continuum under the
// channels between them, whose variance the net area's error carries
// (integrate.cpp states the method). 2·nbg < hi − lo + 1.
struct continuum {
    double total = 0;       // counts of the channels between the continuum's
    double background = 0;  // the continuum under them
    double area = 0;        // total − background
    double areaerr = 0;
    double centroid = 0;  // absolute channel; of the total counts when area <= 0
    double centroiderr = 0;
    bool centroidok = false;  // the centroid is the net counts' and has an error
    double width = 0;         // 2.35 standard deviations of the net counts
    double widtherr = 0;
    bool widthok = false;
};
continuum continuum_integration(const std::int32_t* counts, std::int32_t lo, std::int32_t hi, int nbg);
// --background N of zelk integrate, checked (a usage error otherwise); 0
// when not given.
int continuum_channels(const command& c, const args& a);

// The search options of "zelk peaks" (--fwhm F|auto, --accept P, --limit LO
// HI) and the limits of "zelk integrate" (whole channels, or energies with
// `energy`), checked as those commands check them; a usage error otherwise.
gs::SearchOptions search_options(const command& c, const args& a, bool& autowidth);
void integration_limits(const command& c, std::string_view lo, std::string_view hi, bool energy, double& l,
                        double& h);

// Progress on standard error for long runs, when it is a terminal.
class progress {
public:
    progress(std::string_view what, std::size_t total);
    void step();
    ~progress();

private:
    std::string what_;
    std::size_t total_, done_ = 0;
    bool on_;
};

}  // namespace tool
