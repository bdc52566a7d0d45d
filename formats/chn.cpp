// The integer binary CHN format: a 32-byte header, N 32-bit counts, and a
// 512-byte trailer with the calibration and two counted texts. Little-endian
// throughout; times in ticks of 20 ms.
#include "util.h"

namespace dfmt {

namespace {
constexpr std::uint64_t header = 32, trailer = 512;

// Takes exactly two ASCII digits, giving 0 to 99; anything else, a blank-padded " 5" included,
// gives -1, which read_chn tests for with "< 0".
int digit2(std::string_view s) {
    if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return -1;
    return (s[0] - '0') * 10 + (s[1] - '0');
}

// A length byte followed by that many characters. The clamp to 63 keeps one text out of the next:
// from t + 256, the length byte and 63 characters end just before t + 320, where the second text
// starts.
std::string counted(const bytes& b, std::uint64_t at, std::string_view what) {
    unsigned n = b.u8(at, what);
    if (n > 63) n = 63;
    return fieldtext(b.raw(at + 1, n, what));
}
}  // namespace

// A count of 0 channels lowers the score to 1 but does not drop the file, so read_chn can still be
// chosen and name the fault.
int detect_chn(std::string_view data) {
    bytes b(data);
    if (!b.has(0, header) || b.i16(0, "tag") != -1) return 0;
    return b.u16(30, "channels") > 0 ? 2 : 1;
}

measurement read_chn(std::string_view data) {
    bytes b(data);
    b.need(0, header, "header");
    if (b.i16(0, "tag") != -1) fail("the first two bytes are not the CHN tag FF FF");
    const std::uint64_t n = b.u16(30, "number of channels");
    if (n == 0) fail("the header gives 0 channels");
    const std::uint64_t want = header + 4 * n + trailer;
    const std::string sizes = "the file has " + std::to_string(b.size()) + " bytes; " + std::to_string(n) +
                              " channels need " + std::to_string(want);
    if (b.size() < want) fail(sizes + " (the file is cut short)");
    measurement out;
    // Bytes past a complete trailer (some writers end with a DOS end-of-file
    // byte 1A) hold nothing of the spectrum: ignored, with a warning.
    if (b.size() > want) out.warnings.push_back(sizes + "; the bytes past the trailer are ignored");
    spectrum s;
    s.first = b.u16(28, "first channel");
    const std::uint32_t realticks = b.u32(8, "real time"), liveticks = b.u32(12, "live time");
    if (liveticks > realticks) fail("live time exceeds real time");
    s.real = realticks / 50.0;
    s.live = liveticks / 50.0;
    {
        auto date = b.raw(16, 8, "start date");
        auto hm = b.raw(24, 4, "start time");
        auto sec = b.raw(6, 2, "start seconds");
        int day = digit2(date.substr(0, 2)), mon = month_abbrev(date.substr(2, 3)), yy = digit2(date.substr(5, 2));
        int h = digit2(hm.substr(0, 2)), mi = digit2(hm.substr(2, 2)), ss = digit2(sec);
        if (day < 0 || mon == 0 || yy < 0 || h < 0 || mi < 0 || ss < 0)
            fail("start date and time " + quoted(date) + " " + quoted(hm) + " " + quoted(sec) + " are not readable");
        // '1' marks 20xx; a NUL flag is taken for 20xx too, as converters leave it.
        int year = (date[7] == '1' || date[7] == '\0' ? 2000 : 1900) + yy;
        s.start = isotime(year, mon, day, h, mi, ss);
        if (s.start.empty()) fail("start date and time " + quoted(date) + " " + quoted(hm) + " are out of range");
    }
    s.counts.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) s.counts[k] = b.u32(header + 4 * k, "counts");
    const std::uint64_t t = header + 4 * n;
    const std::int16_t tag = b.i16(t, "trailer tag");
    // Another tag: the calibration and texts are of a layout not known here.
    if (tag == -101 || tag == -102) {
        const int terms = tag == -102 ? 3 : 2;
        bool any = false;
        for (int k = 0; k < terms; ++k) {
            s.energy.push_back(b.f32(t + 4 + 4 * static_cast<std::uint64_t>(k), "energy calibration"));
            any = any || s.energy.back() != 0;
        }
        if (!any) s.energy.clear();
        // Exactly 0 + 1·channel with no further term is what writers put in a
        // file never calibrated: no calibration.
        if (s.energy.size() >= 2 && s.energy[0] == 0 && s.energy[1] == 1 && (terms == 2 || s.energy[2] == 0)) {
            s.placeholder_energy = {0, 1};
            s.energy.clear();
        }
        any = false;
        for (int k = 0; k < 3; ++k) {
            s.fwhm.push_back(b.f32(t + 16 + 4 * static_cast<std::uint64_t>(k), "width calibration"));
            any = any || s.fwhm.back() != 0;
        }
        if (!any) s.fwhm.clear();
        s.detector = counted(b, t + 256, "detector description");
        s.title = counted(b, t + 320, "sample description");
    }
    out.format = "chn";
    out.spectra.push_back(std::move(s));
    return out;
}

}  // namespace dfmt
