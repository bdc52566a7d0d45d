// Nuclide identification from a calibrated spectrum's peaks: a pure function
// of the peaks, the spectrum's counts and calibration, its width model and
// the line library (lines_extended.tsv). No store, no printing.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace calib {

// One line of the library. A nuclide's lines include those of the progeny it
// holds in equilibrium (`from` names the emitter), their intensities per 100
// decays of `nuclide`.
struct libline {
    std::string nuclide, from;
    double energy = 0, energy_err = 0;  // keV
    double intensity = 0;               // photons per 100 decays of `nuclide`
    bool xray = false;
    bool annihilation = false;          // the 511 keV radiation of a beta+ emitter
};

struct libnuclide {
    std::string name;
    double half_life = 0;   // s; 0 when the table gives none
    bool natural = false;   // K-40 or a member of the U-238 or Th-232 series
    bool progeny = false;   // listed as the emitter of lines of another nuclide
    std::vector<std::size_t> lines;  // into idlibrary::lines, by energy
};

struct idlibrary {
    std::vector<libline> lines;
    std::vector<libnuclide> nuclides;
};

// Reads lines_extended.tsv of `dir`. False with a one-line reason.
bool loadidlibrary(const std::string& dir, idlibrary& lib, std::string& err);

// The detector's kind, told by its relative resolution at 662 keV (FWHM/E):
// below 1.2 % a semiconductor (germanium), below 4.5 % a fast scintillator
// (LaBr3, CeBr3), else a NaI or CsI scintillator.
enum class detkind { hpge, labr, nai };
detkind kindof(double fwhm662);
const char* kindname(detkind k);

struct idpeak {
    double energy = 0, energy_err = 0;  // keV; the error includes the energy calibration's
    double fwhm = 0;                    // keV
    double area = 0, area_err = 0;      // counts
};

struct idinput {
    std::vector<idpeak> peaks;
    // Counts and the energy of each channel (keV, increasing): the continuum
    // under a line tells whether the search could have found it.
    std::vector<double> counts, energy;
    std::array<double, 3> width{};  // FWHM(E)² = w0 + w1·E + w2·E², keV; positive over the range
    double accept = 10;             // the search's --accept: largest relative area error kept, %
    int minpeaks = 1;               // least number of distinct peaks that name a nuclide
};

struct idmatch {
    double line = 0;     // keV: the line, or the intensity-weighted energy of the lines of a blend
    std::size_t peak = 0;
    double diff = 0;     // peak − line, keV
    double sd = 0;       // diff in standard deviations of the difference
    double expected = 0; // area the pattern predicts for it
};

struct idnuclide {
    std::string name;
    bool natural = false;
    double score = 0;        // evidence (below) at the step it was named
    double seen = 0;         // share of its expected, detectable pattern that is seen
    std::vector<idmatch> matched;
    std::vector<double> missing;  // keV: lines it should show here but no peak matches
};

enum class role { nuclide, annihilation, xray, escape, sum, scatter, unexplained };
struct idpeakrole {
    role r = role::unexplained;
    std::string what;  // nuclide, "Pb K x-ray", "Co-60 1332.49 single escape", "Cs-137 661.66 backscatter", ...
};

struct idresult {
    detkind kind = detkind::hpge;
    double offset = 0;  // the calibration-offset term, in FWHM, used at the end
    std::vector<idnuclide> nuclides;   // sources first (by the order named), then natural ones
    std::vector<idpeakrole> peaks;     // one per input peak
};

// Matching and ranking; the rules are stated in identify.cpp and docs/identify.md.
idresult identify(const idinput& in, const idlibrary& lib);

}  // namespace calib
