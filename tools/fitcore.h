// What zelk fit and zelk identify share: the peak search of named spectra
// into the calibration's peak list, the reference lines of the command line,
// the stored calibration read and written, and the fit's reports.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "efit.h"
#include "tool.h"
#include "wholesearch.h"

namespace tool {

struct searchchoice {
    double fwhm = 0;  // channels; 0: found from the spectrum (or its width model)
    double accept = 10;
    std::optional<std::pair<long, long>> limit;
};

struct fitinput {
    std::vector<std::string_view> names;
    std::vector<calib::peakin> peaks;  // of all names, tagged with the name's index
    std::vector<calib::refline> lines;
};

// The peaks of searches at several widths, each peak from the search that
// places it best, with the width of the search its own width matches best;
// peaks whose width is more than maxratio from their search's are dropped.
std::vector<gs::FoundPeak> bestofwidths(const std::vector<double>& widths,
                                        const std::function<std::vector<gs::FoundPeak>(double)>& once,
                                        double maxratio);
searchchoice searchargs(const command& c, const args& a);
std::vector<calib::peakin> searchpeaks(std::string_view name, int spectrum, const searchchoice& how,
                                       std::string_view command);
// --lines FILE or --sources LIST; the bundled table (when read) through tableout.
std::vector<calib::refline> reflines(const command& c, const args& a, const calib::linetable** tableout);
std::optional<calib::polyfit> storedcal(sid id);
std::string caltext(const calib::polyfit& f);
// The folder of the running program (for the bundled tables).
std::string exedir();
// The largest |residual| of a matched line over its peak's FWHM (keV).
double worstmiss(const fitinput& in, const calib::ecal& cal);
std::string fitreport(const fitinput& in, const calib::ecal& cal, const calib::widthfit* width);
std::string fitjson(const fitinput& in, const calib::ecal& cal, const calib::widthfit* width);

}  // namespace tool
