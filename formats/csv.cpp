// Comma-separated counts: one column (counts) or two (channel or energy,
// then count), with or without a header line. A header naming energy makes
// the first column energies (the row index is then the channel, from 0);
// otherwise the first column is the channel number, rising by one. The file
// carries no times or calibration. "zelk export --format csv" is read back.
#include "util.h"

namespace dfmt {

namespace {
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    for (;;) {
        auto j = line.find(',', i);
        out.push_back(trim(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
        if (j == std::string_view::npos) return out;
        i = j + 1;
    }
}
}  // namespace

int detect_csv(std::string_view data) {
    auto d = skip_bom_blanks(data);
    auto head = d.substr(0, 4096);
    for (char c : head) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 32 && c != '\t' && c != '\r' && c != '\n') || u == 127) return 0;
    }
    auto l = lines(head);
    // The last line of the head may be cut off; it is not judged.
    if (head.size() < d.size() && l.size() > 1) l.pop_back();
    double v = 0;
    for (std::size_t k = 0; k < l.size(); ++k) {
        auto f = fields(l[k]);
        if (f.size() > 2) return 0;
        if (k == 0 && !number(f[0], v)) continue;  // a header
        for (auto x : f)
            if (!number(x, v)) return 0;
    }
    return l.size() >= 2 || (l.size() == 1 && number(fields(l[0])[0], v)) ? 1 : 0;
}

measurement read_csv(std::string_view data) {
    if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
    auto rows = lines(data);
    std::size_t k = 0;
    bool energy = false, header = false;
    double v = 0;
    if (!rows.empty()) {
        auto f = fields(rows[0]);
        if (!number(f[0], v)) {
            header = true;
            std::string low;
            for (char c : rows[0]) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            energy = low.find("energy") != std::string::npos;
            k = 1;
        }
    }
    if (k >= rows.size()) fail(header ? "a header without data rows" : "no data rows");
    const std::size_t width = fields(rows[k]).size();
    if (width != 1 && width != 2) fail("row " + std::to_string(k + 1) + " has " + std::to_string(width) + " fields, not 1 or 2");
    spectrum s;
    double prev = 0;
    for (std::size_t r = k; r < rows.size(); ++r) {
        auto f = fields(rows[r]);
        const std::string at = "row " + std::to_string(r + 1);
        if (f.size() != width) fail(at + " has " + std::to_string(f.size()) + " fields, not " + std::to_string(width));
        for (auto x : f)
            if (!number(x, v)) fail(at + ": " + quoted(x) + " is not a number");
        double c = 0;
        number(f.back(), c);
        if (width == 2) {
            double x = 0;
            number(f[0], x);
            if (energy) {
                if (r > k && !(x > prev)) fail(at + ": the energies do not rise");
            } else if (r == k) {
                std::int64_t ch = 0;
                if (!integer(f[0], ch) || ch < 0) fail(at + ": " + quoted(f[0]) + " is not a channel number");
                s.first = ch;
            } else if (x != prev + 1) {
                fail(at + ": channel " + std::string(f[0]) + " does not follow " + shortest(prev));
            }
            prev = x;
        }
        if (s.counts.size() >= (std::size_t{1} << 26)) fail("more than 67108864 rows");
        s.counts.push_back(c);
    }
    measurement out;
    out.format = "csv";
    out.spectra.push_back(std::move(s));
    return out;
}

}  // namespace dfmt
