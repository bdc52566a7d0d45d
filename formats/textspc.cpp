// The text ".spc": "Key : value" lines (SpectrumName, Length, Realtime,
// Livetime, Starttime as dd.mm.yyyy, CalibCoeff a= b= c= d= with d the
// constant term), then the counts separated by commas.
#include <map>

#include "util.h"

namespace dfmt {

int detect_textspc(std::string_view data) {
    auto d = skip_bom_blanks(data);
    // The key must be the first thing after a byte order mark and blanks; the spelling is compared
    // exactly.
    return d.substr(0, 12) == "SpectrumName" ? 2 : 0;
}

measurement read_textspc(std::string_view data) {
    // A cut inside the last number would go unseen otherwise: 1234 cut to 12 is still a number,
    // and the number of counts stays right.
    if (!ends_line(data)) fail("the last line has no line end (the file is cut short)");
    std::map<std::string, std::string, std::less<>> keys;
    spectrum s;
    bool counting = false;
    for (auto line : lines(skip_bom_blanks(data))) {
        auto t = trim(line);
        if (t.empty()) continue;
        // The first line that starts with a digit ends the header for good. From then on each
        // nonblank line must be counts, so a later key line fails as a bad number. A repeated key
        // keeps its last value.
        if (!counting && !(t[0] >= '0' && t[0] <= '9')) {
            auto c = t.find(':');
            if (c == std::string_view::npos) fail("line " + quoted(t) + " is neither \"key : value\" nor counts");
            keys[std::string(trim(t.substr(0, c)))] = std::string(trim(t.substr(c + 1)));
            continue;
        }
        counting = true;
        std::size_t i = 0;
        // Takes the fields between commas, so "3,4,5" gives three counts. An empty field, also one
        // after a trailing comma, is refused by number().
        for (;;) {
            auto j = t.find(',', i);
            auto f = trim(t.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
            double v = 0;
            if (!number(f, v)) fail("count " + quoted(f) + " is not a number");
            // Limits memory to 67108864 counts, tested before each push.
            if (s.counts.size() >= (std::size_t{1} << 26)) fail("too many counts");
            s.counts.push_back(v);
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
    }
    std::int64_t n = 0;
    auto len = keys.find("Length");
    if (len == keys.end() || !integer(len->second, n) || n < 1) fail("no Length");
    if (static_cast<std::int64_t>(s.counts.size()) != n)
        fail("Length says " + std::to_string(n) + " channels, the file holds " + std::to_string(s.counts.size()) + " counts");
    double live = 0, real = 0;
    auto lt = keys.find("Livetime"), rt = keys.find("Realtime");
    // The times are used only as a pair; one without the other is ignored and both stay unset.
    if (lt != keys.end() && rt != keys.end()) {
        if (!number(lt->second, live) || !number(rt->second, real) || live < 0 || live > real)
            fail("Livetime and Realtime are not two times with live <= real");
        s.live = live;
        s.real = real;
    }
    if (auto st = keys.find("Starttime"); st != keys.end()) {
        // dd.mm.yyyy hh:mm:ss, turned month first for the common reader.
        auto t = tokens(st->second);
        // The shape is checked before the parts are cut out: "05.03.2021 12:00:00" becomes
        // "03/05/2021 12:00:00". Any other shape, or a time mdytime() refuses, leaves start empty.
        if (t.size() == 2 && t[0].size() == 10 && t[0][2] == '.' && t[0][5] == '.')
            s.start = mdytime(std::string(t[0].substr(3, 2)) + "/" + std::string(t[0].substr(0, 2)) + "/" +
                                  std::string(t[0].substr(6)) + " " + std::string(t[1]),
                              false);
    }
    if (auto c = keys.find("CalibCoeff"); c != keys.end()) {
        double v[4] = {};
        int seen = 0;
        for (auto t : tokens(c->second)) {
            // The letter's range is tested before it serves as an index, so a to d map to v[0] to
            // v[3]. At least one character must follow the equals sign.
            if (t.size() < 3 || t[1] != '=' || t[0] < 'a' || t[0] > 'd' || !number(t.substr(2), v[t[0] - 'a']))
                fail("CalibCoeff " + quoted(c->second) + " is not a= b= c= d=");
            ++seen;
        }
        if (seen != 4) fail("CalibCoeff " + quoted(c->second) + " is not a= b= c= d=");
        // Turned round because energy runs from the constant term upwards. With a=0 b=0 c=0.5 d=10
        // it is {10, 0.5, 0, 0}, and channel 100 lies at 60 keV.
        s.energy = {v[3], v[2], v[1], v[0]};
        if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) s.energy.clear();
    }
    if (auto t = keys.find("SpectrumName"); t != keys.end()) s.title = t->second;
    measurement out;
    out.format = "textspc";
    out.spectra.push_back(std::move(s));
    return out;
}

}  // namespace dfmt
