// The table of formats and detection from the content (see record.h).
#include <algorithm>

#include "record.h"

namespace dfmt {

namespace {
// Text and XML: 2^26 counts of up to 16 bytes each (a count, its blanks or
// markup), the most a file of any reader here can usefully hold.
constexpr std::uint64_t text_max = std::uint64_t{1} << 30;
// CHN: header, 65535 counts of 4 bytes, the trailer, and up to 64 KiB past it.
constexpr std::uint64_t chn_max = 32 + 4 * 65535 + 512 + 65536;
// SPC: 65535 records of 128 bytes at most.
constexpr std::uint64_t spc_max = std::uint64_t{65535} * 128;
// CNF: 2^26 counts of 4 bytes and its blocks of headers.
constexpr std::uint64_t cnf_max = (std::uint64_t{1} << 28) + (std::uint64_t{1} << 20);
}  // namespace

const std::vector<format>& formats() {
    static const std::vector<format> table = {
        {"spe", ".spe", "text $-section SPE", detect_spe, read_spe, text_max},
        {"chn", ".chn", "integer binary CHN", detect_chn, read_chn, chn_max},
        {"spc", ".spc", "binary SPC of 128-byte records", detect_spc, read_spc, spc_max},
        {"cnf", ".cnf", "CAM CNF", detect_cnf, read_cnf, cnf_max},
        {"n42", ".n42 .xml", "N42 XML, 2011 edition", detect_n42, read_n42, text_max},
        {"iec1455", ".iec", "IEC 1455 text", detect_iec, read_iec, text_max},
        {"rcxml", ".xml", "handheld spectrometer XML (ResultDataFile)", detect_rcxml, read_rcxml, text_max},
        {"csv", ".csv .txt", "comma-separated counts", detect_csv, read_csv, text_max},
        {"textspc", ".spc", "text SPC (key : value, then counts)", detect_textspc, read_textspc, text_max},
        {"text", ".txt", "plain counts, blank-separated (only with --format text)", detect_text, read_text, text_max},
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
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
    std::string ext;
    for (char c : filename.substr(dot)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view list = f.extensions;
    while (!list.empty()) {
        auto sp = list.find(' ');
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
        if (score > best_score || (score == best_score && ext && !best_ext)) {
            best = &f;
            best_score = score;
            best_ext = ext;
        }
    }
    return best;
}

}  // namespace dfmt
