// The N42 XML format, 2011 edition: reader (every RadMeasurement's every
// Spectrum, each with the energy calibration it refers to) and writer. The
// 2006 edition is refused. Parsed by pugixml; names are matched by local
// name, so any namespace prefix works.
#include <pugixml.hpp>

#include <cmath>
#include <map>

#include "util.h"
#include "xml.h"

namespace dfmt {

namespace {
// Turns N42 XML into a measurement, and one spectrum back into such XML. read_n42 goes over the
// children of the root twice: the first pass collects calibrations and detector texts by id, the
// second builds the spectra and looks both up by reference, so a definition may stand after its
// use. The helpers duration, datetime and values throw through fail on text they cannot read, so
// the caller gets a whole measurement or an error, never a part. write_n42 links its elements by
// fixed ids and stores the title as the same "Title:" remark that read_n42 looks for.
constexpr std::string_view ns2011 = "http://physics.nist.gov/N42/2011/N42";

// xs:duration "P[nD][T[nH][nM][nS]]" in seconds; years and months have no
// fixed length and are refused.
double duration(std::string_view what, std::string_view text) {
    auto t = trim(text);
    std::string_view s = t;
    bool neg = false;
    if (!s.empty() && s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] != 'P') fail(std::string(what) + " " + quoted(t) + " is not a duration");
    s.remove_prefix(1);
    double total = 0;
    // time turns true at the T. It decides what M means: minutes after it, months (refused) before
    // it.
    bool time = false, any = false;
    while (!s.empty()) {
        if (s[0] == 'T') {
            if (time) fail(std::string(what) + " " + quoted(t) + " is not a duration");
            time = true;
            s.remove_prefix(1);
            continue;
        }
        std::size_t k = 0;
        while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == '.')) ++k;
        double v = 0;
        // k == 0 means no digits where a number must start, k == s.size() means a number without
        // its unit. The second test also keeps s[k] below in range.
        if (k == 0 || k == s.size() || !number(s.substr(0, k), v))
            fail(std::string(what) + " " + quoted(t) + " is not a duration");
        char unit = s[k];
        s.remove_prefix(k + 1);
        any = true;
        if (!time && unit == 'D') total += v * 86400;
        else if (time && unit == 'H') total += v * 3600;
        else if (time && unit == 'M') total += v * 60;
        else if (time && unit == 'S') total += v;
        else if (!time && (unit == 'Y' || unit == 'M'))
            fail(std::string(what) + " " + quoted(t) + " is given in years or months, which have no fixed length");
        else fail(std::string(what) + " " + quoted(t) + " is not a duration");
    }
    // any is false for a bare "P" or "PT". A minus sign is refused whatever follows it, even
    // "-PT0S".
    if (!any || neg) fail(std::string(what) + " " + quoted(t) + " is not a duration of zero or more");
    // Each number was finite, but the multiplication or the sum can still overflow: 1e308 written
    // out in digits, as days, becomes infinite.
    if (!std::isfinite(total)) fail(std::string(what) + " " + quoted(t) + " is beyond any number of seconds");
    return total;
}

// Reads two digits at a position, or gives -1 when they are not there. isotime refuses -1 in any
// of its fields, so datetime can pass the results on without testing them one by one.
int two(std::string_view s, std::size_t at) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// xs:dateTime, zone kept; also the 12-hour form "2014-01-12T3:12:28 PM"
// that one converter writes, read as the clock time it means.
std::string datetime(std::string_view text) {
    auto t = trim(text);
    // fail throws, so nothing is ever returned from here; the return type only lets each check be
    // written as "return bad()".
    auto bad = [&]() -> std::string { fail("StartDateTime " + quoted(t) + " is not a date-time"); };
    // The length tests come first so that t[4], t[7] and t[10] exist, and so that substr(11) below
    // has a valid start.
    if (t.size() < 10 || t[4] != '-' || t[7] != '-' || t.size() < 11 || t[10] != 'T') return bad();
    int y = 0;
    for (int k = 0; k < 4; ++k) {
        if (t[k] < '0' || t[k] > '9') return bad();
        y = y * 10 + (t[k] - '0');
    }
    int mo = two(t, 5), d = two(t, 8);
    std::string_view rest = t.substr(11);
    // The last three characters, blank included. A zone after the time would end differently and
    // so goes the 24-hour way below.
    auto ampm = rest.size() > 3 ? rest.substr(rest.size() - 3) : std::string_view();
    if (ampm == " AM" || ampm == " PM") {
        // mdytime needs a date, so a fixed one is put in front and only the clock time is taken
        // from the result. "3:12:28 PM" comes back as "2000-01-01T15:12:28": the hour is at 11,
        // the minute at 14, the second at 17, and a fraction, if there is one, starts at 20, after
        // its dot.
        auto iso = mdytime("01/01/2000 " + std::string(rest), false);
        if (iso.empty()) return bad();
        auto out = isotime(y, mo, d, two(iso, 11), two(iso, 14), two(iso, 17), iso.size() > 20 ? iso.substr(20) : "");
        return out.empty() ? bad() : out;
    }
    if (rest.size() < 8 || rest[2] != ':' || rest[5] != ':') return bad();
    int h = two(rest, 0), mi = two(rest, 3), s = two(rest, 6);
    std::size_t k = 8;
    std::string_view frac;
    if (k < rest.size() && rest[k] == '.') {
        std::size_t e = k + 1;
        while (e < rest.size() && rest[e] >= '0' && rest[e] <= '9') ++e;
        // Digits only, without the dot, as isotime expects them. A dot with no digit after it is
        // refused.
        frac = rest.substr(k + 1, e - k - 1);
        if (frac.empty()) return bad();
        k = e;
    }
    std::string zone(rest.substr(k));
    // What follows the seconds must be nothing, "Z", or a sign with hh:mm such as "+05:30". It is
    // added to the result unchanged; no time is converted.
    if (!(zone.empty() || zone == "Z" ||
          (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && two(zone, 1) >= 0 && zone[3] == ':' && two(zone, 4) >= 0)))
        return bad();
    auto out = isotime(y, mo, d, h, mi, s, frac);
    return out.empty() ? bad() : out + zone;
}

// The text is a view held by value, so next_token eats this copy and the caller's view stays
// whole. Empty text gives an empty list, not an error; the callers decide what that means.
std::vector<double> values(std::string_view what, std::string_view text) {
    std::vector<double> out;
    for (std::string_view tok = next_token(text); !tok.empty(); tok = next_token(text)) {
        double v = 0;
        if (!number(tok, v)) fail(std::string(what) + ": " + quoted(tok) + " is not a number");
        out.push_back(v);
    }
    return out;
}
}  // namespace

// The 2006 root name is claimed with the same certainty as the 2011 one, so that such a file
// reaches read_n42 and gets its message about the edition.
int detect_n42(std::string_view data) {
    auto head = data.substr(0, 4096);
    auto d = skip_bom_blanks(head);
    if (d.empty() || d[0] != '<') return 0;
    return head.find("RadInstrumentData") != std::string_view::npos ||
                   head.find("N42InstrumentData") != std::string_view::npos
               ? 2
               : 0;
}

measurement read_n42(std::string_view data) {
    // doc owns the tree; the nodes and the text pointers taken from them below are valid only
    // while it lives.
    pugi::xml_document doc;
    pugi::xml_node root = parse_xml(doc, data);
    const std::string_view name = local(root);
    if (name == "N42InstrumentData")
        fail("an N42 file of the 2006 edition (N42InstrumentData); only the 2011 edition is read");
    if (name != "RadInstrumentData") fail("the root element is " + quoted(root.name()) + ", not RadInstrumentData");
    if (namespace_of(root) != ns2011) fail("RadInstrumentData is not in the N42 2011 namespace");
    // std::less<> lets find take a string_view without building a string for each lookup.
    std::map<std::string, std::vector<double>, std::less<>> cals;
    std::map<std::string, std::string, std::less<>> detectors;
    for (auto c : root.children()) {
        if (local(c) == "EnergyCalibration") {
            // When an id occurs twice, the later element replaces the earlier one.
            std::string id = c.attribute("id").value();
            if (auto v = child(c, "CoefficientValues")) {
                auto co = values("CoefficientValues", v.text().get());
                bool any = false;
                for (double x : co) any = any || x != 0;
                // All zeros means uncalibrated, and spectrum.energy must never be all zero, so an
                // empty list is stored. The id is still entered, because a reference to it has to
                // be found below.
                cals[id] = any ? co : std::vector<double>{};
            } else if (child(c, "EnergyBoundaryValues")) {
                // Refused as soon as it is met, even if no spectrum refers to this calibration.
                fail("energy calibration " + quoted(id) + " is a table of channel edges; only coefficients are read");
            } else {
                fail("energy calibration " + quoted(id) + " has no CoefficientValues");
            }
        } else if (local(c) == "RadDetectorInformation") {
            std::string desc(trim(child(c, "RadDetectorDescription").text().get()));
            std::string kind(trim(child(c, "RadDetectorKindCode").text().get()));
            // Kind first, then description, with a blank only when both are there.
            detectors[c.attribute("id").value()] = kind.empty() ? desc : desc.empty() ? kind : kind + " " + desc;
        }
    }
    measurement out;
    out.format = "n42";
    for (auto m : root.children()) {
        if (local(m) != "RadMeasurement") continue;
        std::string mid = m.attribute("id").value();
        auto st = child(m, "StartDateTime");
        auto rt = child(m, "RealTimeDuration");
        if (!st) fail("measurement " + quoted(mid) + " has no StartDateTime");
        if (!rt) fail("measurement " + quoted(mid) + " has no RealTimeDuration");
        // The start, real time, role and title belong to the measurement and are copied into each
        // of its spectra.
        const std::string start = datetime(st.text().get());
        const double real = duration("RealTimeDuration", rt.text().get());
        // duration has already refused negative values, so what stops here is a real time of
        // exactly 0.
        if (!(real > 0)) fail("measurement " + quoted(mid) + " has a real time of 0");
        std::string role(trim(child(m, "MeasurementClassCode").text().get()));
        // Lower case to match the role names in record.h, which write_n42 compares with:
        // "Background" becomes "background". Only ASCII letters change, whatever the locale.
        // Without a class code the role stays empty.
        for (char& ch : role) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        std::string title;
        for (auto r : m.children()) {
            std::string_view txt = trim(r.text().get());
            // With several such remarks the last one wins.
            if (local(r) == "Remark" && txt.substr(0, 6) == "Title:") title = std::string(trim(txt.substr(6)));
        }
        for (auto sp : m.children()) {
            if (local(sp) != "Spectrum") continue;
            std::string sid = sp.attribute("id").value();
            spectrum s;
            s.role = role;
            s.start = start;
            s.real = real;
            s.title = title;
            auto lt = child(sp, "LiveTimeDuration");
            if (!lt) fail("spectrum " + quoted(sid) + " has no LiveTimeDuration");
            s.live = duration("LiveTimeDuration", lt.text().get());
            // Equal times pass, and so does a live time of 0.
            if (*s.live > real) fail("spectrum " + quoted(sid) + ": live time exceeds real time");
            auto cd = child(sp, "ChannelData");
            if (!cd) fail("spectrum " + quoted(sid) + " has no ChannelData");
            std::string_view code = cd.attribute("compressionCode").value();
            auto raw = values("ChannelData of spectrum " + quoted(sid), cd.text().get());
            // In this coding a 0 is followed by the number of zeros it stands for, other values
            // stand for themselves: "5 0 3 7" means 5, 0, 0, 0, 7, so n ends at 1 + 3 + 1 = 5.
            if (code == "CountedZeroes") {
                // The channels the pairs stand for, checked, first: a run of
                // millions of zeros is then written once, into room made once.
                std::size_t n = 0;
                for (std::size_t k = 0; k < raw.size(); ++k) {
                    if (raw[k] != 0) {
                        ++n;
                        continue;
                    }
                    if (k + 1 >= raw.size()) fail("ChannelData of spectrum " + quoted(sid) + " ends in a 0 without its count");
                    // Steps onto the count; the loop's own ++k then steps past it, so a count is
                    // not taken for a channel.
                    double z = raw[++k];
                    // The order matters: z is compared with the limit as a double before it is
                    // cast, since casting a double too large for size_t is undefined. The last
                    // test limits the total, so many runs cannot add up past 67108864 channels.
                    if (z < 1 || z != std::floor(z) || z > (1 << 26) || n + static_cast<std::size_t>(z) > (1u << 26))
                        fail("ChannelData of spectrum " + quoted(sid) + ": " + shortest(z) + " is not a count of zeros");
                    n += static_cast<std::size_t>(z);
                }
                s.counts.reserve(n);
                // raw[++k] needs no check here because the loop above has already refused a 0
                // without its count and any count that is not a whole number in range.
                for (std::size_t k = 0; k < raw.size(); ++k) {
                    if (raw[k] != 0) s.counts.push_back(raw[k]);
                    else s.counts.insert(s.counts.end(), static_cast<std::size_t>(raw[++k]), 0.0);
                }
            } else if (code.empty() || code == "None") {
                s.counts = std::move(raw);
            } else {
                fail("ChannelData of spectrum " + quoted(sid) + " uses compression " + quoted(code) + ", not read here");
            }
            if (s.counts.empty()) fail("spectrum " + quoted(sid) + " has no channels");
            std::string_view ref = sp.attribute("energyCalibrationReference").value();
            // A spectrum must find its calibration, even if that is an empty one; an unknown
            // detector reference, further down, just leaves the detector empty.
            auto c = cals.find(ref);
            if (c == cals.end()) fail("spectrum " + quoted(sid) + " refers to no energy calibration of the file");
            // Copied, not moved: several spectra may refer to the same calibration.
            s.energy = c->second;
            if (auto d = detectors.find(std::string_view(sp.attribute("radDetectorInformationReference").value()));
                d != detectors.end())
                s.detector = d->second;
            out.spectra.push_back(std::move(s));
        }
    }
    if (out.spectra.empty()) fail("the file holds no spectrum");
    return out;
}

// Builds the text in one string. The ids "detector" and "energy" are repeated as references in the
// Spectrum element below, so they must be changed together.
std::string write_n42(const spectrum& s) {
    std::string o = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    o += "<RadInstrumentData xmlns=\"" + std::string(ns2011) + "\">\n";
    o += "  <RadInstrumentInformation id=\"instrument\">\n";
    o += "    <RadInstrumentManufacturerName>unknown</RadInstrumentManufacturerName>\n";
    o += "    <RadInstrumentModelName>unknown</RadInstrumentModelName>\n";
    o += "    <RadInstrumentClassCode>Other</RadInstrumentClassCode>\n";
    o += "  </RadInstrumentInformation>\n";
    o += "  <RadDetectorInformation id=\"detector\">\n";
    o += "    <RadDetectorCategoryCode>Gamma</RadDetectorCategoryCode>\n";
    if (!s.detector.empty())
        o += "    <RadDetectorDescription>" + xml_escape(s.detector) + "</RadDetectorDescription>\n";
    o += "  </RadDetectorInformation>\n";
    // At least three coefficients are written: {1.5, 0.5} becomes "1.5 0.5 0". A longer
    // calibration is written in full.
    o += "  <EnergyCalibration id=\"energy\">\n    <CoefficientValues>";
    // The element is required: a spectrum without a calibration gets an
    // all-zero one, which reads back as none.
    std::vector<double> c = s.energy.empty() ? std::vector<double>{0, 0, 0} : s.energy;
    while (c.size() < 3) c.push_back(0);
    // Appended piece by piece: GCC 12 -O3 warns falsely on " " + string (-Wrestrict).
    for (std::size_t k = 0; k < c.size(); ++k) o.append(k ? " " : "").append(coefficient(c[k]));
    o += "</CoefficientValues>\n  </EnergyCalibration>\n";
    o += "  <RadMeasurement id=\"measurement\">\n";
    if (!s.title.empty()) o += "    <Remark>Title: " + xml_escape(s.title) + "</Remark>\n";
    // Only the exact role "background" becomes Background. Any other role, an empty one too, is
    // written as Foreground and reads back that way.
    o += "    <MeasurementClassCode>" + std::string(s.role == "background" ? "Background" : "Foreground") +
         "</MeasurementClassCode>\n";
    // Both are required: the exporter refuses a spectrum that lacks them.
    o += "    <StartDateTime>" + s.start + "</StartDateTime>\n";
    // plain and not shortest, because a duration has no exponent form: 1e-7 must be written as
    // 0.0000001, and duration would refuse the "e".
    o += "    <RealTimeDuration>PT" + plain(s.real.value_or(0)) + "S</RealTimeDuration>\n";
    o += "    <Spectrum id=\"spectrum\" radDetectorInformationReference=\"detector\" energyCalibrationReference=\"energy\">\n";
    o += "      <LiveTimeDuration>PT" + plain(s.live.value_or(0)) + "S</LiveTimeDuration>\n";
    o += "      <ChannelData compressionCode=\"None\">";
    for (std::size_t k = 0; k < s.counts.size(); ++k) {
        // Sixteen counts a line, for k = 0, 16, 32 and so on. values splits at any blanks, so the
        // layout has no effect on reading.
        o += k % 16 == 0 ? "\n        " : " ";
        o += shortest(s.counts[k]);
    }
    o += "\n      </ChannelData>\n    </Spectrum>\n  </RadMeasurement>\n</RadInstrumentData>\n";
    return o;
}

}  // namespace dfmt
