// Numbers here reach fixed report texts: change no bit of any result.
#include "calread.h"

#include <algorithm>
#include <cstring>

#include "options.h"
#include "quib.h"

// The view points into this struct's own unit array, so it must not outlive the spectrumcal.
std::string_view spectrumcal::unitname() const {
    return {unit, static_cast<std::size_t>(siglen(unit, static_cast<int>(sizeof unit)))};
}

spectrumcal readspectrumcal(sid id) {
    spectrumcal c;
    std::memset(c.text, ' ', sizeof c.text);
    c.length = cal_cap;
    srcal(id, c.text, c.length, c.readstatus);
    // The length comes back from the store, so it is bounded before sdcal uses it to read text; a
    // negative one becomes 0.
    c.length = std::clamp(c.length, 0, cal_cap);
    std::memset(c.kind, ' ', sizeof c.kind);
    std::memset(c.unit, ' ', sizeof c.unit);
    sdcal(c.text, c.length, c.kind, sizeof c.kind, c.unit, sizeof c.unit, c.terms, c.rec, c.decodestatus);
    return c;
}
