// The calibration check of the commands that set a calibration on a stored
// spectrum (calibrate, transfer): the calibration text decoded and its
// energies checked over the spectrum's channels (calib::checkcal).
#include <algorithm>
#include <string>
#include <vector>

#include "calcheck.h"
#include "quib.h"
#include "tool.h"

namespace tool {

void refuse_unfit_calibration(const std::string& what, sid id, const std::string& text) {
    if (text.empty()) return;
    char kind[16], unit[20];
    float rec[32] = {};
    int count = 0, st = 1;
    sdcal(text.data(), static_cast<int>(text.size()), kind, 16, unit, 20, count, rec, st);
    if (st != 0 || count <= 0) return;  // the store's own decoder judged it already
    std::vector<double> c(rec, rec + std::min(count, 4));
    const sshape s = inquire(id);
    const auto v = calib::checkcal(c, s.first1, s.count1, false);
    if (v.fault == calib::calverdict::not_finite) failed(what + ": the calibration is refused: " + v.why);
}

}  // namespace tool
