// The IEC 1455 text exchange format: records of "A004" plus 64 characters.
// Record 2 gives live time, real time and the number of channels, 3 the
// start (month first, two-digit year), 4 the energy polynomial (4 terms,
// 15 columns each, a minus sign may touch the previous number), 5 the width
// calibration, 6-9 the description; the counts start at record 59, a
// channel number and five counts per record.
#include "util.h"

namespace dfmt {

namespace {
constexpr std::string_view tag = "A004";
constexpr std::size_t data_record = 59;

// Numbers of a record whose fields may touch: a sign right after a digit
// starts the next number.
std::vector<double> packed(std::size_t recno, std::string_view s) {
    std::string spaced;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if ((s[k] == '-' || s[k] == '+') && k > 0 && s[k - 1] >= '0' && s[k - 1] <= '9') spaced += ' ';
        spaced += s[k];
    }
    std::vector<double> out;
    for (auto t : tokens(spaced)) {
        double v = 0;
        if (!number(t, v)) fail("record " + std::to_string(recno) + ": " + quoted(t) + " is not a number");
        out.push_back(v);
    }
    return out;
}
}  // namespace

int detect_iec(std::string_view data) { return data.substr(0, 4) == tag ? 2 : 0; }

measurement read_iec(std::string_view data) {
    if (!ends_line(data)) fail("the last line has no line end (the file is cut short)");
    auto recs = lines(data);
    for (std::size_t k = 0; k < recs.size(); ++k)
        if (recs[k].substr(0, 4) != tag) fail("record " + std::to_string(k + 1) + " does not start with A004");
    auto body = [&](std::size_t recno) -> std::string_view {
        if (recno > recs.size()) fail("record " + std::to_string(recno) + " is missing (the file is cut short)");
        return recs[recno - 1].substr(4);
    };
    spectrum s;
    auto r2 = tokens(body(2));
    double live = 0, real = 0;
    std::int64_t n = 0;
    if (r2.size() < 3 || !number(r2[0], live) || !number(r2[1], real) || !integer(r2[2], n))
        fail("record 2 is not \"live real channels\"");
    if (n < 1 || n > (std::int64_t{1} << 26)) fail("record 2 gives " + std::to_string(n) + " channels");
    if (live < 0 || real < 0 || live > real) fail("record 2: live time " + shortest(live) + " s and real time " + shortest(real) + " s");
    s.live = live;
    s.real = real;
    auto r3 = tokens(body(3));
    if (r3.size() >= 2) s.start = mdytime(std::string(r3[0]) + " " + std::string(r3[1]), true);
    auto cal = packed(4, body(4));
    for (double v : cal)
        if (v != 0) {
            s.energy = cal;
            break;
        }
    auto fw = packed(5, body(5));
    for (double v : fw)
        if (v != 0) {
            s.fwhm = fw;
            break;
        }
    for (std::size_t r = 6; r <= 9; ++r) {
        auto t = trim(body(r));
        if (t.empty()) continue;
        if (s.title.empty()) s.title = std::string(t);
        s.remarks.emplace_back(t);
    }
    s.detector = std::string(trim(body(1)));
    const auto want = static_cast<std::size_t>(n);
    s.counts.reserve(want);
    std::int64_t channel = 0;
    for (std::size_t r = data_record; s.counts.size() < want; ++r, channel += 5) {
        auto t = tokens(body(r));
        std::int64_t ch = -1;
        if (t.empty() || !integer(t[0], ch) || ch != channel)
            fail("record " + std::to_string(r) + " does not start with channel number " + std::to_string(channel));
        for (std::size_t k = 1; k < t.size() && s.counts.size() < want; ++k) {
            double v = 0;
            if (!number(t[k], v)) fail("record " + std::to_string(r) + ": count " + quoted(t[k]) + " is not a number");
            s.counts.push_back(v);
        }
    }
    measurement out;
    out.format = "iec1455";
    out.spectra.push_back(std::move(s));
    return out;
}

}  // namespace dfmt
