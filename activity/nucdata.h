// The nuclear data the activity chain needs, from the bundled tables of
// data/lines: half-lives with uncertainties (nuclides.tsv), which nuclides
// show true-coincidence summing (summing.tsv), and the gamma lines with
// their emission probabilities and uncertainties (lines_extended.tsv where
// bundled, else lines.tsv; both read by their header's column names).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace act {

struct gammaline {
    double energy = 0;         // keV
    double intensity = 0;      // photons per decay of the nuclide (fraction, not percent)
    double intensity_unc = 0;  // standard uncertainty of `intensity`, same unit
    bool xray = false;         // an X-ray or annihilation photon, not used for activities
};

struct nuclide {
    std::string name;
    double half_life = 0;      // s
    double half_life_unc = 0;  // s
    bool summing = false;      // listed in summing.tsv
    std::string cascade;       // summing.tsv's note: the coincident photons
    std::vector<gammaline> lines;  // in energy order
};

struct nucdata {
    std::map<std::string, nuclide, std::less<>> nuclides;
    const nuclide* find(std::string_view name) const;
};

// Reads nuclides.tsv and summing.tsv of `dir`, and the lines of
// lines_extended.tsv when present there, else lines.tsv. A nuclide of the
// line table without a half-life is left out. False with a one-line reason.
bool loadnucdata(const std::string& dir, nucdata& out, std::string& err);

// Parses the three tables' texts (the loader's core, for tests).
bool parsenucdata(std::string_view nuclides_tsv, std::string_view summing_tsv, std::string_view lines_tsv,
                  nucdata& out, std::string& err);

}  // namespace act
