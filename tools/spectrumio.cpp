// What zelk sum and zelk subtract share (spectrumio.h).
#include "spectrumio.h"

#include <limits>

namespace tool {

// Moves a one-dimensional spectrum between the store and memory, with its title, calibration text
// and facts. read_whole widens the stored 32-bit counts to 64 bits, which leaves room for
// arithmetic on them, and write_new narrows them again after a range check. Problems end the
// command through failed or store_failed, so neither function returns an error to its caller.
// write_new makes its own checks before sdef, the first call that creates anything.
wholespectrum read_whole(std::string_view command, std::string_view name) {
    wholespectrum w;
    w.name = std::string(name);
    w.id = lookup(name);
    w.shape = inquire(w.id);
    if (w.shape.count2 != 0 || w.shape.dtype != 4)
        failed(std::string(command) + ": " + shown(name) + ": not a one-dimensional spectrum");
    std::vector<std::int32_t> c(static_cast<std::size_t>(w.shape.count1));
    int st = 1;
    // A spectrum with count1 of 0 skips the read and ends up with empty counts.
    if (!c.empty()) {
        sread(w.id, w.shape.first1, w.shape.count1, 0, 0, c.data(), 4, st);
        if (st != 0) store_failed();
    }
    w.counts.assign(c.begin(), c.end());
    w.title = read_text(w.id, srtit);
    w.cal = read_text(w.id, srcal);
    w.facts = read_facts(w.id);
    // When a key occurs twice the last fact wins. A start time stored as a number is passed over,
    // leaving start empty.
    for (const auto& f : w.facts) {
        if (f.key == zfact::live_time && f.number) w.live = f.x;
        if (f.key == zfact::real_time && f.number) w.real = f.x;
        if (f.key == zfact::start_time && !f.number) w.start = f.text;
    }
    // Counts added or subtracted are Poisson counts: a net spectrum's
    // variances (or a companion's) would not go along with them.
    for (const auto& f : w.facts) {
        if (f.number) continue;
        if (f.key == "variances")
            failed(std::string(command) + ": " + shown(name) + " is a net spectrum (its variances in " + shown(f.text) +
                   "), not measured counts; nothing stored");
        if (f.key == "variance_of")
            failed(std::string(command) + ": " + shown(name) + " holds the variances of " + shown(f.text) +
                   ", not measured counts; nothing stored");
    }
    return w;
}

sid write_new(std::string_view command, std::string_view name, const sshape& shape,
              const std::vector<std::int64_t>& counts, std::string_view title, std::string_view cal,
              const std::vector<sfact>& facts) {
    const std::string cmd(command);
    sid id = 0;
    int st = 1;
    sname(id, name.data(), static_cast<int>(name.size()), st);
    // Status 0 means the lookup found the name, so success is the refusal here.
    if (st == 0) failed(cmd + ": a spectrum named " + shown(name) + " exists already; nothing stored");
    std::vector<std::int32_t> c(counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) {
        // The whole vector is checked before sdef, so one bad count leaves no half-written
        // spectrum. With first1 = 1, a count of 2147483648 at k = 2 is reported as channel 3.
        if (counts[k] < std::numeric_limits<std::int32_t>::min() || counts[k] > std::numeric_limits<std::int32_t>::max())
            failed(cmd + ": " + shown(name) + ": channel " + std::to_string(shape.first1 + static_cast<std::int64_t>(k)) +
                   ": the count " + std::to_string(counts[k]) + " lies outside the 32-bit range; nothing stored");
        c[k] = static_cast<std::int32_t>(counts[k]);
    }
    sdef(id, shape, name.data(), static_cast<int>(name.size()), st);
    if (st != 0) store_failed();
    if (!c.empty()) {
        swrite(id, shape.first1, shape.count1, 0, 0, c.data(), 4, st);
        if (st != 0) store_failed();
    }
    // A title longer than zelk_text_max bytes is cut to that length without a message.
    swtit(id, title.data(), static_cast<int>(std::min<std::size_t>(title.size(), zelk_text_max)), st);
    if (st != 0) store_failed();
    if (!cal.empty()) {
        swcal(id, cal.data(), static_cast<int>(cal.size()), st);
        if (st != 0) store_failed();
    }
    for (const auto& f : facts) {
        if (f.number) swfactnum(id, f.key, f.x, st);
        else swfacttext(id, f.key, f.text, st);
        if (st != 0) store_failed();
    }
    return id;
}

}  // namespace tool
