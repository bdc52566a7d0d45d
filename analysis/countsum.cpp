// Report texts here are a fixed interface: change no byte of their output.
// countsum: the weighted sum of one-dimensional spectra, stored as a spectrum
// of its own: "-result specname -spectra [factor] specname...".
// Precision: factors and the running sum are float, each step computed in
// double and stored back (Countsum.SingleSumsAndClampedCounts pins it).
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "countsumcore.h"
#include "messages.h"
#include "options.h"
#include "prefault.h"
#include "quib.h"
#include "replace.h"
#include "suitelimits.h"
#include "zelk.h"

namespace {

// The channels summed, 0..16383, are those an importer fills.
constexpr int channels = import_max;
constexpr int namecap = name_cap;
constexpr int calcap = cal_cap;

// Tables of the whole run.
float g_sum[channels];
std::int32_t g_counts[channels];

std::string_view text(const char* s, int len) { return {s, static_cast<std::size_t>(len)}; }

// Next operand word: false when none is left.
bool nextword(char* word, int& len) {
    std::memset(word, ' ', namecap);
    len = 0;
    int status = -1;
    fsvalue("spectra", word, namecap, len, status);
    return status >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    setargs(argc, argv);
    setprogram("usage: countsum -result specname -spectra [factor] specname...");

    char result[namecap];
    std::memset(result, ' ', sizeof result);
    int resultlen = 0;
    int status = -1;
    fsvalue("result", result, namecap, resultlen, status);
    if (status < 0 || resultlen < 1) usage("missing or invalid RESULT argument");

    prefault(g_sum, sizeof g_sum);
    prefault(g_counts, sizeof g_counts);
    std::fill(std::begin(g_sum), std::end(g_sum), 0.0f);
    sexpt(status);
    if (status != 0) crash("can't connect to experiment");

    int operands = 0;
    char title[cs::titlecap];
    int titlelen = 0;
    char cal[calcap];
    int callen = 0;
    bool caltaken = false;
    // Operands whose channels all lie outside 0..16383 leave the range alone.
    int lowfirst = channels;
    int highend = 0;

    char word[namecap];
    int wordlen = 0;
    while (nextword(word, wordlen)) {
        float factor = 1.0f;
        char factortext[namecap];
        int factorlen = 0;
        int cst = 1;
        ctor(word, wordlen, 1, factor, cst);
        if (cst == 0) {
            // The factor text is the word as typed, whole.
            std::memcpy(factortext, word, static_cast<std::size_t>(wordlen));
            factorlen = wordlen;
            if (!nextword(word, wordlen)) usage("missing or invalid SPECTRA argument");
        } else {
            factor = 1.0f;
            std::memcpy(factortext, "1.0", 3);
            factorlen = 3;
        }
        // An empty name would turn the lookup into the store's closing call.
        if (wordlen < 1) usage("missing or invalid SPECTRA argument");
        const std::string name(word, static_cast<std::size_t>(wordlen));
        ++operands;

        sid id = 0;
        sname(id, word, wordlen, status);
        sshape shape;
        sinq(id, shape, status);
        if (status != 0) sabend("spectrum not found: " + name + ": ");
        if (shape.count2 != 0) crash("spectrum not 1d: " + name);

        std::fill(std::begin(g_counts), std::end(g_counts), 0);
        const std::int64_t end64 = static_cast<std::int64_t>(shape.first1) + shape.count1;
        const int first = std::max(0, shape.first1);
        const int end = static_cast<int>(std::min<std::int64_t>(channels, end64));
        if (end > first) {
            lowfirst = std::min(lowfirst, first);
            highend = std::max(highend, end);
            sread(id, first, end - first, 0, 0, g_counts + first, 4, status);
            if (status != 0) sabend("unable to read spectrum: " + name + ": ");
        }
        for (int ch = 0; ch < channels; ++ch) {
            // Each step in double, each partial sum stored as float: the sum
            // is single precision, rounded once per operand (the test
            // Countsum.SingleSumsAndClampedCounts pins it).
            const double step = static_cast<double>(g_sum[ch]) + static_cast<double>(factor) * g_counts[ch];
            g_sum[ch] = static_cast<float>(step);
        }

        if (!caltaken) {
            int len = calcap;
            srcal(id, cal, len, status);
            if (status == 0 && len > 0 && len <= calcap) {
                callen = len;
                caltaken = true;
            }
        }

        char component[namecap];
        cs::lastof(component, namecap, word, wordlen);
        cs::addpiece(title, titlelen, text(factortext, factorlen), text(component, siglen(component, namecap)));

        // The closing call after a read changes nothing: its status cannot
        // affect the sum, and the result's own closing call is checked.
        sname(id, word, 0, status);
    }
    if (operands == 0) crash("missing or invalid SPECTRA argument");
    // No operand had a channel in 0..16383: the result is an empty spectrum.
    if (highend <= lowfirst) {
        lowfirst = 0;
        highend = 0;
    }

    const std::string rname(result, static_cast<std::size_t>(resultlen));
    for (int ch = lowfirst; ch < highend; ++ch) g_counts[ch] = cs::tocount(g_sum[ch]);
    replacement with{title, titlelen, caltaken ? cal : nullptr, caltaken ? callen : 0};
    replace(result, resultlen, lowfirst, highend - lowfirst, g_counts + lowfirst, with, [&](replacestep step) {
        switch (step) {
            case replacestep::create: sabend("unable to create spectrum: " + rname + ": ");
            case replacestep::write: sabend("unable to write spectrum: " + rname + ": ");
            // The title and the calibration only describe the sum: a result
            // without them is still the sum asked for.
            case replacestep::title:
            case replacestep::calibrate: return;
        }
    });
    return normalend();
}
