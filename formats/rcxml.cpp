// The handheld spectrometer XML ("ResultDataFile"): per ResultData a
// foreground EnergySpectrum and perhaps a BackgroundEnergySpectrum, each with
// its polynomial calibration and measurement time. The file has no live time;
// the measurement time is the real time. Start times pair with the spectra
// by order: the first StartTime is the foreground's, the second the
// background's.
#include "util.h"
#include "xml.h"

namespace dfmt {

namespace {
// Reads the handheld's XML into spectra, up to two for each ResultData element. read_rcxml walks
// the list, has one() turn an EnergySpectrum or BackgroundEnergySpectrum node into a spectrum, and
// then adds what stands outside that node: the start time and the device name. Numbers that are
// malformed or contradict the declared sizes stop the read through fail, while an unreadable start
// time only leaves the start empty. The live time is left unset.
spectrum one(pugi::xml_node e, std::string_view role) {
    spectrum s;
    s.role = std::string(role);
    const std::string what(local(e));
    std::int64_t declared = 0;
    if (!integer(trim(child(e, "NumberOfChannels").text().get()), declared) || declared < 1)
        fail(what + ": NumberOfChannels is missing or not a positive number");
    auto data = child(e, "Spectrum");
    // A missing Spectrum element gives no children and so no counts; the comparison with the
    // declared number, which is at least 1, then reports it.
    for (auto p : data.children()) {
        if (local(p) != "DataPoint") continue;
        double v = 0;
        auto t = trim(p.text().get());
        if (!number(t, v)) fail(what + ": DataPoint " + std::to_string(s.counts.size()) + ", " + quoted(t) + ", is not a number");
        s.counts.push_back(v);
    }
    if (static_cast<std::int64_t>(s.counts.size()) != declared)
        fail(what + ": NumberOfChannels says " + std::to_string(declared) + ", the spectrum holds " +
             std::to_string(s.counts.size()) + " DataPoint elements");
    s.title = std::string(trim(child(e, "SpectrumName").text().get()));
    s.detector = std::string(trim(child(e, "SerialNumber").text().get()));
    double t = 0;
    auto mt = trim(child(e, "MeasurementTime").text().get());
    // Without a measurement time real stays unset, which differs from a stated time of 0.
    if (!mt.empty()) {
        if (!number(mt, t) || t < 0) fail(what + ": MeasurementTime " + quoted(mt) + " is not a time");
        s.real = t;
    }
    // The calibration is optional, but one that is present must be complete.
    if (auto cal = child(e, "EnergyCalibration")) {
        std::int64_t order = 0;
        if (!integer(trim(child(cal, "PolynomialOrder").text().get()), order) || order < 0 || order > 8)
            fail(what + ": PolynomialOrder is missing or out of range");
        std::vector<double> c;
        for (auto k : child(cal, "Coefficients").children()) {
            if (local(k) != "Coefficient") continue;
            double v = 0;
            auto tx = trim(k.text().get());
            if (!number(tx, v)) fail(what + ": coefficient " + quoted(tx) + " is not a number");
            c.push_back(v);
        }
        // A polynomial of order n has n + 1 terms: order 2 needs exactly three coefficients.
        if (static_cast<std::int64_t>(c.size()) != order + 1)
            fail(what + ": PolynomialOrder " + std::to_string(order) + " with " + std::to_string(c.size()) + " coefficients");
        bool any = false;
        for (double v : c) any = any || v != 0;
        // All zeros is no calibration; energy then stays empty, as record.h demands.
        if (any) s.energy = std::move(c);
    }
    return s;
}

// Gives the time in the form isotime writes, or an empty string for anything else, a time with a
// zone included. It does not throw, since an empty start simply means unknown.
std::string localtime(std::string_view t) {
    // "YYYY-MM-DDTHH:MM:SS" without a zone.
    t = trim(t);
    // The length is tested first; all the fixed positions used below lie within 19 characters.
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return {};
    int v[6] = {};
    const std::size_t at[6] = {0, 5, 8, 11, 14, 17};
    const std::size_t len[6] = {4, 2, 2, 2, 2, 2};
    // at and len cut out the six fields: v[0] is the four digits from 0, v[1] the two from 5, up
    // to v[5], the two from 17.
    for (int k = 0; k < 6; ++k) {
        for (std::size_t i = 0; i < len[k]; ++i) {
            char c = t[at[k] + i];
            if (c < '0' || c > '9') return {};
            v[k] = v[k] * 10 + (c - '0');
        }
    }
    // Digits alone do not make a date: month 13 or 30 February also comes back empty.
    return isotime(v[0], v[1], v[2], v[3], v[4], v[5]);
}
}  // namespace

int detect_rcxml(std::string_view data) {
    auto head = data.substr(0, 4096);
    auto d = skip_bom_blanks(head);
    if (d.empty() || d[0] != '<') return 0;
    return head.find("<ResultDataFile") != std::string_view::npos ? 2 : 0;
}

measurement read_rcxml(std::string_view data) {
    // doc must outlive root and all nodes taken from it.
    pugi::xml_document doc;
    auto root = parse_xml(doc, data);
    if (local(root) != "ResultDataFile") fail("the root element is " + quoted(root.name()) + ", not ResultDataFile");
    measurement out;
    out.format = "rcxml";
    for (auto rd : child(root, "ResultDataList").children()) {
        if (local(rd) != "ResultData") continue;
        // An index and not a reference, because push_back may move the spectra.
        const std::size_t mine = out.spectra.size();  // this ResultData's spectra start here
        std::vector<std::string> starts;
        int nstart = 0;
        for (auto c : rd.children()) {
            if (local(c) == "StartTime") {
                ++nstart;
                // An unreadable time is stored as an empty string, not skipped. Skipping it would
                // move the background's time into the foreground's place.
                starts.push_back(localtime(c.text().get()));
            }
        }
        // More pairs than spectra: which start belongs where is not known.
        if (nstart > 2) starts.clear();
        auto fg = child(rd, "EnergySpectrum");
        if (!fg) fail("a ResultData has no EnergySpectrum");
        // The foreground goes in before the background, so back() is the spectrum just added each
        // time a start is set.
        out.spectra.push_back(one(fg, "foreground"));
        if (!starts.empty()) out.spectra.back().start = starts[0];
        if (auto bg = child(rd, "BackgroundEnergySpectrum")) {
            out.spectra.push_back(one(bg, "background"));
            // With only one StartTime the background's start stays unknown; it does not take over
            // the foreground's.
            if (starts.size() > 1) out.spectra.back().start = starts[1];
        }
        std::string device(trim(child(child(rd, "DeviceConfigReference"), "Name").text().get()));
        // The device names this ResultData's spectra only.
        for (std::size_t k = mine; k < out.spectra.size(); ++k) {
            auto& s = out.spectra[k];
            // Puts the device name before the serial number unless it is already part of it:
            // device "X1" with "0042" gives "X1 0042", while "X1-0042" stays as it is.
            if (!device.empty() && s.detector.find(device) == std::string::npos)
                s.detector = s.detector.empty() ? device : device + " " + s.detector;
        }
    }
    if (out.spectra.empty()) fail("the file holds no ResultData");
    return out;
}

}  // namespace dfmt
