// zelk sum: adds spectra of one shape into a new one, with their live and
// real times added and the start of the earliest kept (countsum, which adds
// with factors, keeps no times).
#include <algorithm>
#include <optional>

#include "isotime.h"
#include "spectrumio.h"

namespace tool {

void cmd_sum(const command& c, const args& a) {
    const auto* to = a.find("--to");
    if (!to) usage_error("sum: --to RESULT is required");
    const auto result = name_arg(c, (*to)[0]);
    for (auto p : a.pos) name_arg(c, p);
    connect(true);
    std::vector<wholespectrum> in;
    for (auto p : a.pos) in.push_back(read_whole("sum", p));
    const auto& first = in[0];
    std::vector<std::int64_t> counts(first.counts.size(), 0);
    double live = 0, real = 0;
    bool haslive = true, hasreal = true;
    std::optional<double> earliest;
    std::string start;
    for (const auto& s : in) {
        if (s.shape.first1 != first.shape.first1 || s.shape.count1 != first.shape.count1)
            failed("sum: " + shown(s.name) + " has channels " + std::to_string(s.shape.first1) + ".." +
                   std::to_string(s.shape.first1 + s.shape.count1 - 1) + ", " + shown(first.name) + " " +
                   std::to_string(first.shape.first1) + ".." + std::to_string(first.shape.first1 + first.shape.count1 - 1) +
                   "; nothing stored");
        for (std::size_t k = 0; k < counts.size(); ++k) counts[k] += s.counts[k];
        haslive = haslive && s.live > 0;
        hasreal = hasreal && s.real > 0;
        live += s.live;
        real += s.real;
        if (!s.start.empty()) {
            // Start times compared as stated (those without offset as UTC).
            auto t = act::parse_isotime(s.start);
            if (!t) failed("sum: " + shown(s.name) + ": start time '" + shown(s.start) + "' is not an ISO 8601 time");
            if (!earliest || t->utc < *earliest) {
                earliest = t->utc;
                start = s.start;
            }
        }
    }
    // The first spectrum's facts (calibrations, widths, detector ...), with
    // the times of the sum.
    std::vector<sfact> facts;
    for (const auto& f : first.facts)
        if (f.key != zfact::live_time && f.key != zfact::real_time && f.key != zfact::start_time &&
            f.key != zfact::source && f.key != zfact::format)
            facts.push_back(f);
    if (haslive) facts.push_back({std::string(zfact::live_time), true, live, {}});
    if (hasreal) facts.push_back({std::string(zfact::real_time), true, real, {}});
    if (!start.empty()) facts.push_back({std::string(zfact::start_time), false, 0, start});
    std::string of;
    for (const auto& s : in) of += (of.empty() ? "" : " ") + s.name;
    facts.push_back({"sum_of", false, 0, of.substr(0, zelk_text_max)});
    const sid id = write_new("sum", result, first.shape, counts, "sum of " + of, first.cal, facts);
    finish(id, result);
    put(shown(result) + ": " + std::to_string(in.size()) + " spectra added, live time " +
        (haslive ? std::to_string(static_cast<long long>(live)) + " s" : std::string("unknown")) + "\n");
    flush();
}

}  // namespace tool
