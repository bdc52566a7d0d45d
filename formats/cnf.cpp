// The "CAM" CNF format of a gamma analysis package. Only what is known to be
// reliable is read: counts, live and real time, start, energy and width
// calibration, title and detector name. The layout is a directory of blocks
// at 0x70; every offset is checked against the file before use.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util.h"

namespace dfmt {

namespace {
constexpr std::uint32_t acqp_id = 0x12000, samp_id = 0x12001, data_id = 0x12005;
constexpr std::uint64_t dir_at = 0x70, entry = 0x30;
// Bounds the directory walk when no zero id ends it: 64 entries of 48 bytes from 0x70 reach byte
// 3184 at most.
constexpr int dir_max = 64;

// Halves swapped, then an IEEE single, then divided by 4.
double camfloat(const bytes& b, std::uint64_t at, std::string_view what) {
    const std::uint32_t u = b.u32(at, what);
    const std::uint32_t sw = (u >> 16) | (u << 16);
    float f;
    std::memcpy(&f, &sw, 4);
    return static_cast<double>(f) / 4;
}

// A duration: a negative count of 100 ns; the years form is not a time of a
// measurement.
std::optional<double> duration(const bytes& b, std::uint64_t at, std::string_view what) {
    if (b.u8(at + 7, what) == 0x80) fail(std::string(what) + " is not a duration in seconds");
    const std::int64_t v = b.i64(at, what);
    if (v > 0) fail(std::string(what) + " is positive, not the negative count it should be");
    // Zero means the time was not recorded. It stays unset, not 0 s, and read_cnf then skips its
    // comparison of live and real time.
    if (v == 0) return std::nullopt;
    // The negation below would overflow for this one value. Otherwise -600000000 gives 60 s.
    if (v == INT64_MIN) fail(std::string(what) + " is out of range");
    return static_cast<double>(-v) / 1e7;
}

// 100 ns ticks since 1858-11-17 as ISO 8601; empty for 0.
std::string camdate(std::uint64_t ticks) {
    if (ticks == 0) return {};
    std::uint64_t secs = ticks / 10000000, frac = ticks % 10000000;
    // Counting from 1 March puts the leap day at the end of the year, so month lengths follow one
    // formula.
    std::int64_t days = static_cast<std::int64_t>(secs / 86400) + 678881;  // to days since 0000-03-01
    std::uint64_t tod = secs % 86400;
    // Civil date from a day count (proleptic Gregorian).
    std::int64_t era = days / 146097, doe = days - era * 146097;
    // An era is 400 years of 146097 days; yoe is the year within it and doy the day counted from 1
    // March. Day 719468, for example, gives era 4, yoe 369 and doy 306, then month index 10 and
    // day 1. That is January, and since January and February belong to the next civil year, 1969
    // becomes 1970.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char f[8];
    // The zero padding matters, as these are decimals: 500000 ticks are 0.05 s and must be written
    // "0500000", not "500000". Seven digits and the terminator fill the buffer exactly.
    std::snprintf(f, sizeof f, "%07llu", static_cast<unsigned long long>(frac));
    return isotime(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(tod / 3600),
                   static_cast<int>(tod / 60 % 60), static_cast<int>(tod % 60), f);
}
}  // namespace

// The mask ignores the low byte of the first directory id, so any block of the 0x120xx group may
// come first. A wrong length in the header lowers the score to 1 but keeps the file, and read_cnf
// then reports the mismatch.
int detect_cnf(std::string_view data) {
    bytes b(data);
    if (!b.has(0, dir_at + entry)) return 0;
    const std::uint32_t id = b.u32(dir_at, "");
    if ((id & 0xFFFFFF00u) != 0x12000) return 0;
    return b.u32(0x0A, "") == b.size() ? 2 : 1;
}

measurement read_cnf(std::string_view data) {
    bytes b(data);
    b.need(0, dir_at + entry, "block directory");
    if (b.u32(0x0A, "file length") != b.size())
        fail("the header gives a length of " + std::to_string(b.u32(0x0A, "file length")) + " bytes, the file has " +
             std::to_string(b.size()) + (b.u32(0x0A, "") > b.size() ? " (the file is cut short)" : ""));
    // Offset 0 means "not found". For each kind the first block in the directory is the one kept.
    std::uint64_t acqp = 0, samp = 0, dat = 0;
    int acqps = 0, blocks = 0;
    for (int k = 0; k < dir_max; ++k) {
        const std::uint64_t e = dir_at + entry * static_cast<std::uint64_t>(k);
        if (!b.has(e, entry)) break;
        const std::uint32_t id = b.u32(e, "directory entry");
        if (id == 0) break;
        const std::uint64_t off = b.u32(e + 0x0A, "block offset");
        if (!b.has(off, entry)) fail("block " + std::to_string(k + 1) + " of the directory lies beyond the end of the file");
        // Each block repeats its id in its first four bytes, so a wrong offset is caught here
        // before its contents are taken for counts or times.
        if (b.u32(off, "block id") != id)
            fail("block at byte " + std::to_string(off) + " does not carry the id its directory entry gives");
        ++blocks;
        if (id == acqp_id) {
            ++acqps;
            if (!acqp) acqp = off;
        } else if (id == samp_id && !samp) {
            samp = off;
        } else if (id == data_id && !dat) {
            dat = off;
        }
    }
    if (blocks == 0) fail("the block directory is empty");
    if (!dat) fail("no spectrum block");
    if (!acqp) fail("no acquisition block (times and calibration)");
    if (acqps > 1) fail("several acquisition blocks; files of that kind are not read");
    spectrum s;
    {
        const std::uint64_t n = b.u16(dat + 0x2A, "number of channels");
        if (n == 0) fail("the spectrum block gives 0 channels");
        // The counts start after the block's own header plus a further offset, both relative to
        // the block. The range is checked as a whole before the vector is sized.
        const std::uint64_t at = dat + b.u16(dat + 0x10, "block header size") + b.u16(dat + 0x28, "counts offset");
        b.need(at, 4 * n, "counts");
        s.counts.resize(n);
        for (std::uint64_t k = 0; k < n; ++k) s.counts[k] = b.u32(at + 4 * k, "counts");
    }
    const std::uint16_t flags = b.u16(acqp + 4, "acquisition flags");
    // With these two flag values the record starts directly after the 0x30-byte block header;
    // otherwise the block gives a further offset. The calibrations and detector texts are
    // addressed from r, the times from t, which has an offset of its own.
    const std::uint64_t recoff = flags == 0x0700 || flags == 0x0300 ? 0 : b.u16(acqp + 0x22, "record offset");
    const std::uint64_t r = acqp + 0x30 + recoff;
    const std::uint64_t t = acqp + 0x30 + b.u16(acqp + 0x24, "time offset") + 1;
    // Three 8-byte values in a row: the start, then real time, then live time.
    s.start = camdate(b.u64(t, "start time"));
    s.real = duration(b, t + 8, "real time");
    s.live = duration(b, t + 16, "live time");
    if (s.live && s.real && *s.live > *s.real) fail("live time exceeds real time");
    bool any = false;
    for (std::uint64_t k = 0; k < 4; ++k) {
        s.energy.push_back(camfloat(b, r + 0x44 + 4 * k, "energy calibration"));
        any = any || s.energy.back() != 0;
    }
    if (!any) s.energy.clear();
    any = false;
    for (std::uint64_t k = 0; k < 4; ++k) {
        s.fwhm.push_back(camfloat(b, r + 0xDC + 4 * k, "width calibration"));
        any = any || s.fwhm.back() != 0;
    }
    if (!any) s.fwhm.clear();
    // Any bit pattern can come out of camfloat. A NaN is unequal to 0, so it passes the all-zero
    // test above and has to be refused here.
    for (double v : s.energy)
        if (!std::isfinite(v)) fail("the energy calibration is not a number");
    s.detector = fieldtext(b.raw(r + 0x108, 16, "detector name"));
    // Name and type are joined as "DET01 (HPGe)"; either one alone is used as it is.
    if (auto type = fieldtext(b.raw(r + 0x2DC, 8, "detector type")); !type.empty())
        s.detector = s.detector.empty() ? type : s.detector + " (" + type + ")";
    // The sample block is optional, unlike the acquisition and spectrum blocks: without it the
    // title stays empty.
    if (samp) s.title = fieldtext(b.raw(samp + 0x30, 64, "title"));
    measurement out;
    out.format = "cnf";
    out.spectra.push_back(std::move(s));
    return out;
}

}  // namespace dfmt
