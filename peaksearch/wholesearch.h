// The peak search over a whole spectrum of any length: the search's tables
// hold 8192 channels, so a longer range is searched in overlapping windows
// and the peaks merged into one list numbered once, in channel order.
//
// Within one window the numbers are exactly those gaussfind reports for the
// same channels: the same search (gsearch), and the energies through the
// same conversion (optval::calenergy, or optval::slopeerr for a calibration
// without coefficient errors). Single-precision results of the search
// (channel, its error, area error, energy, energy error) are held here
// widened to double; their float value is recovered exactly by a cast.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "gsearch.h"
#include "suitelimits.h"

namespace gs {

// One peak of a whole-spectrum search, in channel numbers of the spectrum itself.
struct FoundPeak {
    int number = 0;  // 1.. within the spectrum
    double channel = 0, channel_err = 0, area = 0, area_err = 0;
    double fwhm = 0;  // channels
    // When the spectrum is calibrated (in the calibration's unit).
    std::optional<double> energy, energy_err, fwhm_kev;
};

// The defaults are gaussfind's.
struct SearchOptions {
    double fwhm = 6.0;
    double accept = 10.0;
    std::optional<std::pair<long, long>> limit;  // channels searched, pulled back into the spectrum
};

struct SearchResult {
    std::vector<FoundPeak> peaks;
    std::string unit;  // the calibration's unit, empty when not calibrated
};

// Channels per window, and the least overlap of two neighbouring windows:
// a peak owned by a window (closer to its middle than to any other window's)
// then lies at least overlap/2 from its edges, far beyond the window length,
// margins and background reach of the widest search window.
inline constexpr long window_channels = analysis_channels;
inline constexpr long window_overlap = 1024;
static_assert(window_overlap >= 6 * 151);

// The first channel of each window over n channels from `first`.
std::vector<long> windowstarts(long first, long n);

// Searches counts[0 .. n) of channels first.. with a calibration record
// (nullptr: none; else at least 14 reals as the store decodes them).
// fwhm must give a usable window (see validwidth). In the work area `ws`
// (one thread at a time each); the form without makes one for the call.
std::vector<FoundPeak> searchcounts(workspace& ws, const std::int32_t* counts, long n, long first, float fwhm,
                                    float accept, const float* cal);
std::vector<FoundPeak> searchcounts(const std::int32_t* counts, long n, long first, float fwhm,
                                    float accept, const float* cal);

// Reads the counts of channels first .. first+n-1 of the one-dimensional
// spectrum `id` (an identifier of the open experiment) into to[0 .. n): the
// store's status (0 when read).
int readchannels(std::int32_t id, long first, long n, std::int32_t* to);

// Whether `fwhm` gives a usable search window (half-width 1..75 channels).
bool validwidth(double fwhm);

// What the search of one spectrum takes from the store: the counts of the
// channels searched and the calibration.
struct SearchInput {
    std::vector<std::int32_t> counts;  // channels first ..
    long first = 0;
    bool calibrated = false;
    float cal[32] = {};
    std::string unit;
};

// wholesearch in two steps, for callers that search in threads: readsearch
// asks the store (on the thread that connected; its failures as
// wholesearch's), searchinput searches what it read, in `ws`, without the
// store.
std::variant<SearchInput, std::string> readsearch(std::string_view name, const SearchOptions& opts);
// The same into `into`, whose counts' room is used again (no allocation, no
// zeros written, when it holds enough): the failure's message, or empty.
std::string readsearch(std::string_view name, const SearchOptions& opts, SearchInput& into);
SearchResult searchinput(const SearchInput& in, const SearchOptions& opts, workspace& ws);

// Searches the spectrum `name` of the open experiment (the caller has
// connected). On failure a message for standard error, without the name (the
// caller puts it in front, shown as it shows names): not found, a width that
// gives no search window, two-dimensional, too few channels for the search,
// limits outside it, or the store's own text of a failing store.
std::variant<SearchResult, std::string> wholesearch(std::string_view name,
                                                    const SearchOptions& opts);

}  // namespace gs
