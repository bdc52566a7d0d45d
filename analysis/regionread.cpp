// Report texts here are a fixed interface: change no byte of their output.
#include "regionread.h"

#include <cstring>
#include <string>

#include "messages.h"
#include "prefault.h"

// Faults come back in the order of the checks: lookup, title, shape, limits, size, read. By the
// time a limit is refused, title and titlelen have already been handed to the store, but counts is
// still untouched.
regionfault tryreadregion(const char* name, int namelen, std::int32_t lo, std::int32_t hi,
                          char* title, int& titlelen, std::int32_t* counts, sid& id) {
    int status = 0;
    id = 0;
    sname(id, name, namelen, status);
    if (status != 0) return regionfault::notfound;
    // Blank-filling has to come before srtit, while titlelen still holds the buffer's capacity and
    // not the title's length.
    std::memset(title, ' ', static_cast<std::size_t>(titlelen));
    srtit(id, title, titlelen, status);
    if (status != 0) return regionfault::store;
    sshape shape;
    sinq(id, shape, status);
    if (status != 0) return regionfault::store;
    if (shape.count2 != 0) return regionfault::not1d;
    // Channel arithmetic in 64 bits: limits and shapes span the 32-bit range.
    const std::int64_t first = shape.first1, size = shape.count1;
    // Valid channels are first to first + size - 1: with first 0 and size 4096, 4095 passes and
    // 4096 is refused.
    if (lo - first < 0 || lo - first >= size) return regionfault::lowoutside;
    if (hi - first < 0 || hi - first >= size) return regionfault::highoutside;
    // Both limits belong to the region, so 10 to 12 gives 3 channels. The cap is tested before
    // counts is written and before nchan is narrowed to 32 bits.
    const std::int64_t nchan = std::int64_t{hi} - lo + 1;
    if (nchan > analysis_channels) return regionfault::toomany;
    prefault(counts, static_cast<std::size_t>(nchan) * sizeof counts[0]);
    sread(id, lo, static_cast<std::int32_t>(nchan), 0, 0, counts, 4, status);
    if (status != 0) return regionfault::store;
    return regionfault::none;
}

std::string regionmessage(regionfault f, const std::string& name) {
    switch (f) {
        case regionfault::notfound:
            return "spectrum not found: " + name;
        case regionfault::not1d:
            return "spectrum not 1d: " + name;
        case regionfault::lowoutside:
            return "first limit lies ouside spectrum: " + name;
        case regionfault::highoutside:
            return "second limit lies outside spectrum: " + name;
        // The 8192 is literal text and does not follow analysis_channels, which sets the real cap.
        case regionfault::toomany:
            return "integrating over too many channels (8192 maximum)";
        case regionfault::none:
        case regionfault::store:
            break;
    }
    return {};
}

sid readregion(const char* name, int namelen, std::int32_t lo, std::int32_t hi, char* title,
               int& titlelen, std::int32_t* counts) {
    sid id = 0;
    const regionfault f = tryreadregion(name, namelen, lo, hi, title, titlelen, counts, id);
    // Store faults must be taken first, because regionmessage has only an empty string for them.
    if (f == regionfault::store) sabend(8);
    if (f != regionfault::none) crash(regionmessage(f, std::string(name, static_cast<std::size_t>(namelen))));
    return id;
}
