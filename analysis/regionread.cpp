#include "regionread.h"

#include <cstring>
#include <string>

#include "messages.h"

sid readregion(const char* name, int namelen, std::int32_t lo, std::int32_t hi, char* title,
               int& titlelen, std::int32_t* counts) {
    const std::string shown(name, static_cast<std::size_t>(namelen));
    int status = 0;
    sid id = 0;
    sname(id, name, namelen, status);
    if (status != 0) crash("spectrum not found: " + shown);
    std::memset(title, ' ', static_cast<std::size_t>(titlelen));
    srtit(id, title, titlelen, status);
    if (status != 0) sabend(8);
    sshape shape;
    sinq(id, shape, status);
    if (status != 0) sabend(8);
    if (shape.count2 != 0) crash("spectrum not 1d: " + shown);
    // Channel arithmetic in 64 bits: limits and shapes span the 32-bit range.
    const std::int64_t first = shape.first1, size = shape.count1;
    if (lo - first < 0 || lo - first >= size) crash("first limit lies ouside spectrum: " + shown);
    if (hi - first < 0 || hi - first >= size) crash("second limit lies outside spectrum: " + shown);
    const std::int64_t nchan = std::int64_t{hi} - lo + 1;
    if (nchan > region_channels) crash("integrating over too many channels (8192 maximum)");
    sread(id, lo, static_cast<std::int32_t>(nchan), 0, 0, counts, 4, status);
    if (status != 0) sabend(8);
    return id;
}
