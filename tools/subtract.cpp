// zelk subtract: the net spectrum of a sample less its background scaled by
// live time, with the per-channel variances kept beside it for later fits.
//
// Net counts n_c = N_c − r·B_c, r = t_live(sample) / t_live(background);
// variance v_c = N_c + r²·B_c (Poisson counts of both). The store holds
// whole counts, so RESULT holds round(n_c) and its companion RESULT/variance
// holds round(16·(v_c + 1/12)): the variance in sixteenths, the rounding of
// n_c (variance 1/12) included. Facts: RESULT's variances (the companion's
// name), background, background_scale (r); the companion's variance_of and
// variance_scale (16).
#include <cmath>
#include <limits>
#include <string>

#include "subtract.h"

#include "actsupport.h"
#include "spectrumio.h"

namespace tool {

namespace {

// v rounded to a whole count, refused (before any rounding, which beyond the
// 64-bit range gives no number at all) outside the 32-bit range the store holds.
std::int64_t whole(double v, std::string_view spectrum, std::int64_t channel, const std::string& what) {
    if (!(v > std::numeric_limits<std::int32_t>::min() - 0.5 && v < std::numeric_limits<std::int32_t>::max() + 0.5))
        failed("subtract: " + shown(spectrum) + ": channel " + std::to_string(channel) + ": " + what + " " + sig(v, 10) +
               " lies outside the 32-bit range; nothing stored");
    return std::llround(v);
}

}  // namespace

netspectrum subtracted(const wholespectrum& s, const wholespectrum& b, std::string_view name,
                       std::string_view bgname, std::string_view netname, std::string_view varname) {
    if (!(s.live > 0)) failed("subtract: " + shown(name) + ": no live time");
    if (!(b.live > 0)) failed("subtract: " + shown(bgname) + ": no live time");
    if (s.shape.first1 != b.shape.first1 || s.shape.count1 != b.shape.count1)
        failed("subtract: " + shown(name) + " and " + shown(bgname) + " have other channels; nothing stored");
    netspectrum out;
    const double r = out.scale = s.live / b.live;
    auto& net = out.net;
    auto& var = out.var;
    net.resize(s.counts.size());
    var.resize(s.counts.size());
    for (std::size_t k = 0; k < net.size(); ++k) {
        const double n = static_cast<double>(s.counts[k]), bc = static_cast<double>(b.counts[k]);
        const std::int64_t channel = s.shape.first1 + static_cast<std::int64_t>(k);
        net[k] = whole(n - r * bc, netname, channel, "the net count");
        var[k] = whole(variance_scale * (std::max(0.0, n) + r * r * std::max(0.0, bc) + 1.0 / 12), varname, channel,
                       "the variance (in sixteenths of a count)");
    }
    return out;
}

void cmd_subtract(const command& c, const args& a) {
    const auto* to = a.find("--to");
    if (!to) usage_error("subtract: --to RESULT is required");
    const auto result = name_arg(c, (*to)[0]);
    const auto name = name_arg(c, a.pos[0]);
    const auto bgname = name_arg(c, a.pos[1]);
    const std::string companion = std::string(result) + "/variance";
    name_arg(c, companion);
    connect(true);
    const auto s = read_whole("subtract", name);
    const auto b = read_whole("subtract", bgname);
    const netspectrum d = subtracted(s, b, name, bgname, result, companion);
    const double r = d.scale;
    const auto& net = d.net;
    const auto& var = d.var;
    std::vector<sfact> facts;
    for (const auto& f : s.facts)
        if (f.key != zfact::source && f.key != zfact::format) facts.push_back(f);
    facts.push_back({"variances", false, 0, companion});
    facts.push_back({"background", false, 0, std::string(bgname)});
    facts.push_back({"background_scale", true, r, {}});
    const sid id = write_new("subtract", result, s.shape, net, s.title + " net of " + b.name, s.cal, facts);
    write_new("subtract", companion, s.shape, var, "variances of " + std::string(result), {},
              {{"variance_of", false, 0, std::string(result)}, {"variance_scale", true, variance_scale, {}}});
    finish(id, result);
    put(shown(result) + ": " + shown(name) + " less " + sig(r, 6) + " x " + shown(bgname) + "; variances in " +
        shown(companion) + "\n");
    flush();
}

}  // namespace tool
