// The table of formats and detection from the content (see record.h).
#include <algorithm>

#include "record.h"

namespace dfmt {

// Pairs each format's name, extensions and label with its detect and read functions, and answers
// lookups on that table. find() picks an entry by name; detect() runs each entry's detector over
// the content and lets the highest score win, with the file extension only breaking ties. The
// table is built on the first call and never changes, so returned pointers stay good while the
// program runs.
const std::vector<format>& formats() {
    static const std::vector<format> table = {
        {"spe", ".spe", "text $-section SPE", detect_spe, read_spe},
        {"chn", ".chn", "integer binary CHN", detect_chn, read_chn},
        {"spc", ".spc", "binary SPC of 128-byte records", detect_spc, read_spc},
        {"cnf", ".cnf", "CAM CNF", detect_cnf, read_cnf},
        {"n42", ".n42 .xml", "N42 XML, 2011 edition", detect_n42, read_n42},
        {"iec1455", ".iec", "IEC 1455 text", detect_iec, read_iec},
        {"rcxml", ".xml", "handheld spectrometer XML (ResultDataFile)", detect_rcxml, read_rcxml},
        {"csv", ".csv .txt", "comma-separated counts", detect_csv, read_csv},
        {"textspc", ".spc", "text SPC (key : value, then counts)", detect_textspc, read_textspc},
        {"text", ".txt", "plain counts, blank-separated (only with --format text)", detect_text, read_text},
    };
    return table;
}

const format* find(std::string_view name) {
    for (const auto& f : formats())
        if (f.name == name) return &f;
    return nullptr;
}

namespace {
bool has_extension(const format& f, std::string_view filename) {
    auto dot = filename.rfind('.');
    auto slash = filename.rfind('/');
    // A dot before the last slash belongs to a directory, as in "run.1/data", and is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
    std::string ext;
    for (char c : filename.substr(dot)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view list = f.extensions;
    while (!list.empty()) {
        auto sp = list.find(' ');
        // On the last entry sp is npos and substr takes the rest, so "A.XML" still matches the end
        // of ".n42 .xml".
        if (list.substr(0, sp) == ext) return true;
        if (sp == std::string_view::npos) break;
        list.remove_prefix(sp + 1);
    }
    return false;
}
}  // namespace

const format* detect(std::string_view data, std::string_view filename) {
    const format* best = nullptr;
    int best_score = 0;
    bool best_ext = false;
    for (const auto& f : formats()) {
        int score = f.detect(data);
        if (score == 0) continue;
        bool ext = has_extension(f, filename);
        // A score of 2 beats a 1 whose extension fits. At equal scores and equal extension match
        // the earlier table entry stays, so the table's order matters.
        if (score > best_score || (score == best_score && ext && !best_ext)) {
            best = &f;
            best_score = score;
            best_ext = ext;
        }
    }
    return best;
}

}  // namespace dfmt
