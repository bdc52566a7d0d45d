// Report texts here are a fixed interface: change no byte of their output.
#include "peakrow.h"

#include "fields.h"

std::string peakrow(const gs::peak& pk, const optval::calib* cal) {
    std::string row = ifield(pk.number, 3) + "  " + ffield(pk.channel, 7, 2) + "(" + ffield(pk.chanerr, 5, 3) +
                      ") " + ffield(pk.area, 10, 1) + "(" + ffield(pk.areaerr, 6, 1) + ")   " +
                      ffield(pk.fwhm, 5, 2);
    if (cal) {
        float e = 0, se = 0;
        int err = 0;
        optval::enchan(*cal, pk.channel, pk.chanerr, e, se, err);
        // enchan leaves se alone when err stays 0, so without this step the row would show an
        // error of 0.
        if (err == 0) se = optval::slopeerr(cal->rec, pk.channel, pk.chanerr);
        row += ' ';  // not " " + ffield(): GCC 12 -O3 warns falsely (-Wrestrict)
        row += ffield(e, 10, 4) + "(" + ffield(se, 7, 4) + ")";
    }
    return row;
}
