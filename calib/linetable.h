// The bundled table of gamma lines (lines.tsv, sources.tsv) and the lists of
// reference lines a calibration is fitted to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace calib {

// One row of lines.tsv.
struct gline {
    std::string nuclide;
    double energy = 0;      // keV
    double energy_err = 0;  // keV, 0 where the table gives none
    double intensity = 0;   // photons per 100 decays; 0 where the table gives none
    bool calibration = false;
    bool xray = false;      // an X-ray (the note begins "x-ray"), not a gamma line
    std::string chain;      // the chain the note names ("Th-232 chain ..."), or empty
};

// A calibration source of sources.tsv and the rows of its lines.
struct source {
    std::string name;
    std::vector<std::size_t> lines;  // indices into linetable::lines
};

struct linetable {
    std::vector<gline> lines;
    std::vector<source> sources;
};

// A line to fit to: its energy, uncertainty, relative intensity (0 when not
// known) and label.
struct refline {
    double energy = 0;
    double energy_err = 0;
    double intensity = 0;
    std::string label;
    std::string group;  // the source it came from ("" for a lines file)
};

// Where the table lives: $ZELK_LINES when set, else share/zelk/lines under
// the install prefix of the running program (exe/../share/zelk/lines), else
// data/lines of the source tree the program was built from.
std::string tabledir(const std::string& exepath);

// Reads lines.tsv and sources.tsv of `dir`. False with a one-line reason.
bool loadtable(const std::string& dir, linetable& table, std::string& err);

// The lines of the comma-separated source names ("Cs-137,Co-60"), each tagged
// with its source. False with a reason for an unknown or repeated name.
bool sourcelines(const linetable& table, std::string_view list, std::vector<refline>& out,
                 std::string& err);

// The longest lines file read, as zelk plot --lines takes (1 MiB: some
// 100,000 lines).
inline constexpr std::size_t lines_file_max = std::size_t{1} << 20;

// Reads a file of "ENERGY [LABEL]" lines (blank lines and "#" comments
// skipped). False with a reason when it cannot be read, is longer than
// lines_file_max, or a line does not begin with an energy.
bool readlinesfile(const std::string& path, std::vector<refline>& out, std::string& err);

}  // namespace calib
