// One measurement as a detector file states it, whatever the file's format:
// the common result of every reader in this folder, and what the writers take.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dfmt {

// One spectrum of a file. Counts are kept as the file gives them (some
// formats allow fractions); whoever stores them decides what it accepts.
struct spectrum {
    std::string role;            // "foreground", "background", ... ; empty when the file says nothing
    std::int64_t first = 0;      // channel number of counts[0]
    std::vector<double> counts;
    std::optional<double> live;  // seconds
    std::optional<double> real;  // seconds
    std::string start;           // ISO 8601 local date-time as stated (zone kept when given); empty: unknown
    std::vector<double> energy;  // keV = sum energy[k] * channel^k; empty: none (never all zero)
    std::vector<double> fwhm;    // the file's width calibration as stored; empty: none
    // A calibration the file holds that only marks "uncalibrated" (CHN's
    // 0 + 1·channel): not in `energy`, kept here as what the file says.
    std::vector<double> placeholder_energy;
    std::string title;
    std::string detector;
    std::vector<std::string> remarks;
};

struct measurement {
    std::string format;  // the reader's name
    std::vector<spectrum> spectra;  // in file order; at least one
    // What the reader took although the file strays from its format, or
    // left out of the record: one line each, without the file name.
    std::vector<std::string> warnings;
};

// A file that cannot be read: the text says what is wrong (without the file
// name, which the caller adds).
struct error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A format: how sure its detector is that data is of this format (0 no,
// 1 could be, 2 yes) and its reader, which throws dfmt::error.
struct format {
    std::string_view name;
    std::string_view extensions;  // lower case, blank-separated, with the dot
    std::string_view description;
    int (*detect)(std::string_view data);
    measurement (*read)(std::string_view data);
};

const std::vector<format>& formats();
const format* find(std::string_view name);
// The format of `data`: the most certain detector wins, the file name's
// extension decides between equally certain ones. nullptr when none fits.
const format* detect(std::string_view data, std::string_view filename);

// The writers of the two exchange formats; both write one spectrum.
std::string write_spe(const spectrum& s);
std::string write_n42(const spectrum& s);

// The readers, one per file of this folder.
measurement read_spe(std::string_view data);
measurement read_chn(std::string_view data);
measurement read_spc(std::string_view data);
measurement read_cnf(std::string_view data);
measurement read_n42(std::string_view data);
measurement read_iec(std::string_view data);
measurement read_rcxml(std::string_view data);
measurement read_csv(std::string_view data);
measurement read_textspc(std::string_view data);
measurement read_text(std::string_view data);
int detect_spe(std::string_view data);
int detect_chn(std::string_view data);
int detect_spc(std::string_view data);
int detect_cnf(std::string_view data);
int detect_n42(std::string_view data);
int detect_iec(std::string_view data);
int detect_rcxml(std::string_view data);
int detect_csv(std::string_view data);
int detect_textspc(std::string_view data);
int detect_text(std::string_view data);

}  // namespace dfmt
