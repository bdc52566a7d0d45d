// The binary, record-structured SPC format (integer or float32 counts): a
// file of 128-byte records, the first holding pointers to the others and
// the times. Every pointer is checked against the records the file holds.
#include <cmath>

#include "util.h"

namespace dfmt {

namespace {
constexpr std::uint64_t rec = 128;

// Word k (from 1) of the first record.
std::int16_t word(const bytes& b, int k, std::string_view what) {
    // Words are two bytes and counted from 1, so word 29 lies at byte 56. k must be at least 1, or
    // the unsigned offset wraps round.
    return b.i16(2 * static_cast<std::uint64_t>(k - 1), what);
}

// Byte offset of the record a pointer names; 0 for "absent".
std::uint64_t record(const bytes& b, int k, std::string_view what, bool required) {
    // Pointers are record numbers from 1: pointer 3 gives byte 256. Since 0 stands for absent, an
    // optional pointer to record 1 looks absent to the callers as well.
    const std::int16_t p = word(b, k, what);
    const std::uint64_t records = b.size() / rec;
    if (p == 0 && !required) return 0;
    if (p < 1 || static_cast<std::uint64_t>(p) > records)
        fail(std::string(what) + " names record " + std::to_string(p) + ", and the file has " + std::to_string(records));
    // The range check above guarantees that the whole 128-byte record lies in the file, so fields
    // within it need no further bound.
    return (static_cast<std::uint64_t>(p) - 1) * rec;
}
}  // namespace

int detect_spc(std::string_view data) {
    bytes b(data);
    // has() comes first because i16() throws on short data, and a detector should answer 0
    // instead.
    if (!b.has(0, 4) || b.i16(0, "") != 1) return 0;
    const std::int16_t t = b.i16(2, "");
    if (t != 1 && t != 5) return 0;
    // Without whole records the answer is only 1. Such a file can still reach read_spc(), which
    // then says that it is cut short.
    return b.size() % rec == 0 ? 2 : 1;
}

measurement read_spc(std::string_view data) {
    bytes b(data);
    b.need(0, rec, "first record");
    if (b.size() % rec != 0)
        fail("the file has " + std::to_string(b.size()) + " bytes, not whole records of 128 (the file is cut short)");
    if (word(b, 1, "file type") != 1) fail("the first word is not 1: not an SPC file");
    const std::int16_t filtyp = word(b, 2, "count type");
    if (filtyp != 1 && filtyp != 5) fail("count type " + std::to_string(filtyp) + " is neither 1 (integer) nor 5 (float)");
    const std::uint64_t records = b.size() / rec;
    // Zero or a negative number is taken as not stated. A file with more records than the header
    // names is accepted.
    const std::int16_t last = word(b, 29, "last record");
    if (last > 0 && static_cast<std::uint64_t>(last) > records)
        fail("the header names " + std::to_string(last) + " records, the file holds " + std::to_string(records) +
             " (the file is cut short)");
    // Byte 64 is word 33. It is read unsigned, so 32768 channels and more do not turn negative.
    const std::uint64_t n = b.u16(64, "number of channels");
    const std::int16_t nrec = word(b, 32, "number of spectrum records");
    if (n == 0) fail("the header gives 0 channels");
    // A record holds 32 counts of 4 bytes: 1000 channels need 32 records, as 31 hold only 992. The
    // sign is tested before the cast, which would turn a negative number into a huge one.
    if (nrec < 0 || 32 * static_cast<std::uint64_t>(nrec) < n)
        fail(std::to_string(nrec) + " spectrum records cannot hold " + std::to_string(n) + " channels");
    const std::uint64_t at = record(b, 31, "spectrum pointer", true);
    // Checks the whole run of counts before memory is set aside for them. n is at most 65535, so 4
    // * n cannot overflow.
    b.need(at, 4 * n, "counts");
    spectrum s;
    s.first = word(b, 34, "first channel");
    if (s.first < 0) fail("first channel " + std::to_string(s.first) + " is negative");
    s.counts.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        s.counts[k] = filtyp == 1 ? static_cast<double>(b.u32(at + 4 * k, "counts")) : b.f32(at + 4 * k, "counts");
        // Only float counts can fail here, through an infinity or NaN bit pattern; an unsigned
        // integer is finite as a double.
        if (!std::isfinite(s.counts[k])) fail("channel " + std::to_string(k) + ": the count is not a number");
    }
    // These floats begin at words 46 and 48, since 2 * (46 - 1) = 90 and 2 * (48 - 1) = 94.
    const float real = b.f32(90, "real time"), live = b.f32(94, "live time");
    if (!std::isfinite(real) || !std::isfinite(live) || real < 0 || live < 0)
        fail("real or live time is negative or not a number");
    if (live > real) fail("live time " + shortest(live) + " s exceeds real time " + shortest(real) + " s");
    s.real = real;
    s.live = live;
    if (auto acq = record(b, 5, "acquisition pointer", false); acq != 0) {
        // "DD-MMM-YY" plus a century flag, and "HH:MM:SS"; unreadable: no start.
        auto d = b.raw(acq + 16, 12, "start date");
        auto t = b.raw(acq + 28, 10, "start time");
        auto two = [](std::string_view x) {
            return x.size() == 2 && x[0] >= '0' && x[0] <= '9' && x[1] >= '0' && x[1] <= '9' ? (x[0] - '0') * 10 + (x[1] - '0')
                                                                                             : -1;
        };
        // two() gives -1 for anything but two digits and month_abbrev() gives 0 for an unknown
        // name, so the test below can refuse each part.
        int day = two(d.substr(0, 2)), mon = d[2] == '-' && d[6] == '-' ? month_abbrev(d.substr(3, 3)) : 0;
        int yy = two(d.substr(7, 2)), h = two(t.substr(0, 2)), mi = two(t.substr(3, 2)), ss = two(t.substr(6, 2));
        if (day >= 0 && mon > 0 && yy >= 0 && h >= 0 && mi >= 0 && ss >= 0 && t[2] == ':' && t[5] == ':')
            s.start = isotime((d[9] == '1' ? 2000 : 1900) + yy, mon, day, h, mi, ss);
    }
    if (auto cal = record(b, 18, "calibration pointer", false); cal != 0) {
        bool any = false;
        for (std::uint64_t k = 0; k < 3; ++k) {
            s.energy.push_back(b.f32(cal + 20 + 4 * k, "energy calibration"));
            any = any || s.energy.back() != 0;
        }
        // Three zeros mean no calibration. The list is emptied because spectrum::energy must not
        // be all zero; the widths are treated alike.
        if (!any) s.energy.clear();
        any = false;
        for (std::uint64_t k = 0; k < 3; ++k) {
            s.fwhm.push_back(b.f32(cal + 32 + 4 * k, "width calibration"));
            any = any || s.fwhm.back() != 0;
        }
        if (!any) s.fwhm.clear();
    }
    if (auto p = record(b, 6, "sample description pointer", false); p != 0) s.title = fieldtext(b.raw(p, rec, "title"));
    if (auto p = record(b, 7, "detector description pointer", false); p != 0)
        s.detector = fieldtext(b.raw(p, rec, "detector"));
    // The offset is not used; the call is made for its check, which throws when the pointer names
    // a record outside the file.
    record(b, 56, "expansion header pointer", false);
    measurement out;
    out.format = "spc";
    out.spectra.push_back(std::move(s));
    return out;
}

}  // namespace dfmt
