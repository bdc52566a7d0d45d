// Report texts here are a fixed interface: change no byte of their output.
#include "integrate.h"

// Precision: sums and moments are double, exact for the largest region of the
// largest counts; the width and area constants are their single-precision
// values, so the report's last digits are those of float constants (pinned by
// Integrate.WidthConstantIsSinglePrecision and
// Integrate.SinglePrecisionStepsShowInTheReport, tests/analysis/integrate_test.cpp).

#include <cmath>

#include "fields.h"
#include "options.h"

namespace {
// The constants of the width and of the smallest usable area are the
// single-precision values, widened where they meet double operands.
constexpr double fwhm = 2.35f;
constexpr double tiny = 1e-6f;
}  // namespace

integration integsums(const std::int32_t* counts, std::int32_t lo, std::int32_t hi) {
    integration r;
    const int n = static_cast<int>(std::int64_t{hi} - lo);
    const double dn = n;
    const double c0 = counts[0], cn = counts[n];
    // The straight line through the counts of the two limit channels. The
    // products are exact in double (a 13-bit factor times a 32-bit count).
    auto line = [&](int i) { return ((dn - i) * c0 + i * cn) / dn; };

    double momnet = 0, momtot = 0;
    for (int i = 0; i <= n; ++i) {
        const double c = counts[i], b = line(i);
        r.total += c;
        r.background += b;
        momnet += i * (c - b);
        momtot += i * c;
    }

    r.area = r.total - r.background;
    double moment = momnet;
    if (!(r.area > 0)) {
        r.widthok = false;
        r.fromtotal = true;
        r.area = r.total;
        moment = momtot;
    }
    if (std::fabs(r.area) > tiny) {
        r.centroid = lo + moment / r.area;
    } else {
        r.centroid = static_cast<double>((std::int64_t{lo} + hi) / 2);
    }
    const double tb = r.total + r.background;
    if (!(tb > 0)) r.widthok = false;
    if (r.widthok) r.areaerr = static_cast<float>(std::sqrt(tb));

    const double d = r.centroid - lo;
    float v = 0;  // held in single precision after every addition
    double w = 0;
    for (int i = 0; i <= n; ++i) {
        const double c = counts[i], b = line(i);
        const double x = i - d;
        v = static_cast<float>(v + (c + b) * (x * x));
        w += (c - b) * (x * x);
    }
    if (!(v > 0) || !(w > 0)) r.widthok = false;
    if (!r.widthok) return r;
    const float sv = std::sqrt(v);
    r.centroiderr = static_cast<float>(sv / r.area);
    r.width = fwhm * std::sqrt(w / r.area);

    const double wsq = r.width * r.width;
    float u = 0;  // held in single precision after every addition
    for (int i = 0; i <= n; ++i) {
        const double c = counts[i], b = line(i);
        const double kx = fwhm * (i - d);
        const float g = static_cast<float>(kx * kx - wsq);
        u = static_cast<float>(u + (static_cast<double>(g) * g) * (c + b));
    }
    if (!(u > 0) || !(r.width > tiny)) {
        r.widthok = false;
        return r;
    }
    const float su = std::sqrt(u);
    r.widtherr = su / (2 * r.width * r.area);
    return r;
}

std::string integreport(std::string_view name, std::string_view title, std::int32_t lo,
                        std::int32_t hi, const integration& r, const centroidenergy& en) {
    std::string head = "Integration of ";
    head.append(name);
    head.append(" title ");
    head.append(title);
    if (head.size() > 132) head.resize(132);
    head.resize(static_cast<std::size_t>(siglen(head)));

    std::string out = head + "\n";
    out += "Limits = " + ifield(lo, 4) + " and " + ifield(hi, 4) + ", Total area =" +
           ffield(r.total, 13, 2) + ", Background area =" + ffield(r.background, 12, 2) + "\n";
    out += "Centroid =" + ffield(r.centroid, 9, 2) + "+/-" + ffield(r.centroiderr, 6, 4);
    if (en.shown) {
        out += ", Energy =" + ffield(en.energy, 9, 2) + "+/-" + ffield(en.energyerr, 6, 4) + " ";
        out.append(en.unit.substr(0, static_cast<std::size_t>(siglen(en.unit))));
    }
    out += "\n";
    if (r.widthok) {
        out += "Peak width =" + ffield(r.width, 6, 2) + "+/-" + ffield(r.widtherr, 6, 4) +
               ", Peak area =" + ffield(r.area, 13, 2) + "+/-" + ffield(r.areaerr, 9, 2) + "\n";
    }
    if (r.fromtotal) out += "***peak and background incompatible---Centroid given for total area\n";
    if (!r.widthok) out += "***peak and background incompatible---True peak width cannot be calculated\n";
    return out;
}
