// Test spectra of the peak search: Gaussian peaks on a flat background.
#pragma once

#include <cmath>
#include <vector>

// Counts of a Gaussian peak (area, sigma, centre channel) on a flat
// background, sampled at channels first..first+n-1 and rounded.
template <typename T>
std::vector<T> gausscounts(int n, int first, double area, double sigma, double centre, double bg) {
    std::vector<T> c;
    for (int ch = first; ch < first + n; ++ch) {
        double d = ch - centre;
        double v = bg + area / (sigma * std::sqrt(2 * M_PI)) * std::exp(-d * d / (2 * sigma * sigma));
        c.push_back(static_cast<T>(std::floor(v + 0.5)));
    }
    return c;
}
