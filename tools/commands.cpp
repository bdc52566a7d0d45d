// The store tool's commands. Each one checks its whole command line before it
// connects, so that a usage error touches no experiment, and makes its
// changes visible only through the closing call at its end.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "actsupport.h"
#include "quib.h"
#include "suitelimits.h"
#include "tool.h"
#include "zelkadmin.h"

namespace tool {

namespace {

// Counts move between the store and the tool in pieces of this many, so that
// the largest spectra never sit in memory whole.
constexpr std::int64_t piece = 1 << 16;

// Longest calibration text the programs read back.
constexpr int caltext_max = cal_cap;

// A second count of zero is what marks one dimension, so a spectrum with count2 of 1 still counts
// as two-dimensional with a single row. Every layout and range decision below branches on this
// test.
bool twodim(const sshape& s) { return s.count2 != 0; }

// Reads the counts of spectrum `id` row by row, `piece` channels at a time,
// and hands each to each(channel, index, position in its row, count);
// row(r, begins) is called before and after row r.
template <typename Row, typename Each>
void walkcounts(sid id, const sshape& s, Row row, Each each) {
    // The buffer holds the shorter of one piece and one row: 1000 channels take 1000 entries,
    // 200000 take 65536. The lower bound of 1 keeps data() pointing at real storage when the row
    // is empty.
    std::vector<std::int32_t> counts(static_cast<std::size_t>(std::min<std::int64_t>(
        piece, std::max<std::int32_t>(s.count1, 1))));
    const bool two = twodim(s);
    const std::int64_t rows = two ? s.count2 : 1;
    // A one-dimensional spectrum makes one pass with r = 0, so the callers' row and each callbacks
    // need no second path. row gets r counted from 0, while each gets the stored index, first2 +
    // r.
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t index = s.first2 + r;
        row(r, true);
        // A row of 150000 channels is read as 65536, 65536 and 18928. An empty row skips the loop,
        // but its two row calls still happen, so brackets opened by the caller are closed.
        for (std::int64_t done = 0; done < s.count1;) {
            const std::int64_t n = std::min<std::int64_t>(piece, s.count1 - done);
            const std::int64_t ch0 = s.first1 + done;
            int st = 1;
            // One row is read per call; for one dimension both the index and its count are passed
            // as 0. The status starts at 1, so it must be set to 0 by the call to pass the test
            // after it.
            sread(id, static_cast<std::int32_t>(ch0), static_cast<std::int32_t>(n),
                  two ? static_cast<std::int32_t>(index) : 0, two ? 1 : 0, counts.data(), 4, st);
            if (st != 0) store_failed();
            for (std::int64_t k = 0; k < n; ++k)
                each(ch0 + k, index, done + k, std::int64_t{counts[static_cast<std::size_t>(k)]});
            done += n;
        }
        row(r, false);
    }
}

void put_shape(const sshape& s) {
    put(s.first1);
    put(" ");
    put(s.count1);
    if (twodim(s)) {
        put(" ");
        put(s.first2);
        put(" ");
        put(s.count2);
    }
}

// Both ends are inclusive: first 0 and count 4096 give 0..4095. The 64-bit parameters keep the sum
// from overflowing for a range that ends near the top of the 32-bit channels.
std::string range(std::int64_t first, std::int64_t count) {
    return std::to_string(first) + ".." + std::to_string(first + count - 1);
}


// An empty value still prints its key, as "title:" with no blank behind it, so the line is present
// whether or not the text is set.
void put_field(std::string_view key, std::string_view text) {
    put(key);
    put(":");
    if (!text.empty()) {
        put(" ");
        put(shown(text));
    }
    put("\n");
}

}  // namespace

void cmd_list(const command&, const args& a) {
    const bool filtered = !a.pos.empty();
    const std::string_view pattern = filtered ? a.pos[0] : std::string_view();
    connect();
    int st = 1;
    slist(
        [&](sid, std::string_view name, const sshape& shape) {
            // The filter runs here, on each name the store hands over, so a pattern that matches
            // nothing gives empty output and no error.
            if (filtered && !globmatch(pattern, name)) return;
            put(shown(name));
            put("\t");
            put_shape(shape);
            put("\n");
        },
        st);
    if (st != 0) store_failed();
    finish(0, "");
    flush();
}

void cmd_show(const command& c, const args& a) {
    const auto* f = a.find("--format");
    if (f && (*f)[0] != "json") usage_error("show: --format is json, not '" + shown((*f)[0]) + "'");
    if (const auto* e = a.find("--efficiency")) {
        if (!a.pos.empty()) usage_error("show: NAME and --efficiency EFFNAME exclude each other");
        // show_efficiency connects and finishes by itself, so this branch has to leave before the
        // connect below.
        show_efficiency(name_arg(c, (*e)[0]), f != nullptr);
        return;
    }
    if (a.pos.empty()) usage_error("show: NAME or --efficiency EFFNAME is required");
    auto name = name_arg(c, a.pos[0]);
    connect();
    sid id = lookup(name);
    sshape shape = inquire(id);
    std::string title = read_text(id, srtit);
    std::string cal = read_text(id, srcal);
    std::string label = read_text(id, srlab);
    auto facts = read_facts(id);
    // Everything to be printed is already in local strings, so the closing call can come first and
    // nothing is shown if it fails.
    finish(id, name);
    if (f) {
        put_show_json(name, shape, title, cal, facts);
        flush();
        return;
    }
    put_field("name", name);
    put("shape: ");
    put_shape(shape);
    put("\n");
    put_field("title", title);
    put_field("calibration", cal);
    if (!label.empty()) put_field("label", label);
    put_facts(facts);
    flush();
}

// Prints one line for each count, with the channel running fastest and the index, if there is one,
// between channel and count. cmd_put fills a spectrum in this same order, but takes the bare
// counts without the channel and index columns.
void cmd_get(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    connect();
    sid id = lookup(name);
    sshape s = inquire(id);
    const bool two = twodim(s);
    walkcounts(id, s, [](std::int64_t, bool) {}, [two](std::int64_t ch, std::int64_t index, std::int64_t, std::int64_t v) {
        put(ch);
        put(" ");
        if (two) {
            put(index);
            put(" ");
        }
        put(v);
        put("\n");
    });
    finish(id, name);
    flush();
}

void cmd_create(const command& c, const args& a) {
    // Four arguments would be FIRST2 without COUNT2; the shape is given by either three or five.
    if (a.pos.size() == 4) usage_error("usage: " + usageline(c));
    auto name = name_arg(c, a.pos[0]);
    sshape shape;
    shape.first1 = int_arg(c, "FIRST", a.pos[1]);
    shape.count1 = int_arg(c, "COUNT", a.pos[2]);
    if (a.pos.size() == 5) {
        shape.first2 = int_arg(c, "FIRST2", a.pos[3]);
        shape.count2 = int_arg(c, "COUNT2", a.pos[4]);
    }
    shape.dtype = 4;
    connect(true);
    sid id = 0;
    int st = 1;
    sname(id, name.data(), static_cast<int>(name.size()), st);
    // The lookup serves as a test for a free name: success means the name is taken, and only
    // notfound lets the creation go on. Any other status is a store failure, not a free name.
    if (st == 0) failed("a spectrum named " + shown(name) + " exists already");
    if (st != zst::notfound) store_failed();
    id = 0;
    st = 1;
    sdef(id, shape, name.data(), static_cast<int>(name.size()), st);
    if (st != 0) store_failed();
    finish(id, name);
}

// Overwrites counts from a starting position onward with values from standard input. take parses
// one line and appends its value, write_out sends the held values row by row, and the two share
// `at` and `values`. Counts before the start and after the last value given are not written.
void cmd_put(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    const bool havefirst = a.pos.size() > 1;
    const bool haveindex = a.pos.size() > 2;
    const std::int32_t first = havefirst ? int_arg(c, "FIRST", a.pos[1]) : 0;
    const std::int32_t index = haveindex ? int_arg(c, "INDEX", a.pos[2]) : 0;
    connect(true);
    sid id = lookup(name);
    sshape s = inquire(id);
    const bool two = twodim(s);
    // Whether INDEX applies depends on the stored shape, so this usage check can only come after
    // the lookup.
    if (haveindex && !two) {
        usage_error("put: INDEX is for two-dimensional spectra; " + shown(name) +
                    " has one dimension");
    }
    const std::int64_t ch = havefirst ? first : s.first1;
    const std::int64_t ix = haveindex ? index : s.first2;
    // The sum is taken in 64 bits, so a range ending near the 32-bit limit does not wrap. The
    // check also refuses a spectrum of zero channels, which write_out relies on, since it divides
    // by the row length.
    if (ch < s.first1 || ch >= std::int64_t{s.first1} + s.count1) {
        failed("put: channel " + std::to_string(ch) + " lies outside spectrum " + shown(name) +
               " (channels " + range(s.first1, s.count1) + ")");
    }
    if (two && (ix < s.first2 || ix >= std::int64_t{s.first2} + s.count2)) {
        failed("put: index " + std::to_string(ix) + " lies outside spectrum " + shown(name) +
               " (indices " + range(s.first2, s.count2) + ")");
    }
    // Values run channel by channel, then index by index, as get prints
    // them; `at` counts positions from the spectrum's first count.
    const std::int64_t rowlen = s.count1;
    const std::int64_t total = rowlen * (two ? s.count2 : 1);
    // With rows of 100 channels, both firsts 0, index 2 and channel 30, the start is 2 * 100 + 30
    // = 230. In one dimension ix equals first2, so the row term is zero.
    const std::int64_t start = (ix - s.first2) * rowlen + (ch - s.first1);
    std::int64_t at = start;
    std::vector<std::int32_t> values;
    values.reserve(static_cast<std::size_t>(piece));

    // Writes the values held so far. Nothing is committed before the closing
    // call, so a later error still leaves the spectrum as it was.
    auto write_out = [&] {
        std::size_t off = 0;
        // Each write stops at the end of a row. With rows of 100, at = 230 and 150 values held,
        // the first pass writes 70 at row 2, column 30, and the second writes 80 at the start of
        // row 3. An empty buffer writes nothing.
        while (off < values.size()) {
            const std::int64_t row = at / rowlen;
            const std::int64_t col = at % rowlen;
            const std::int64_t n =
                std::min<std::int64_t>(rowlen - col, static_cast<std::int64_t>(values.size() - off));
            int st = 1;
            swrite(id, static_cast<std::int32_t>(s.first1 + col), static_cast<std::int32_t>(n),
                   two ? static_cast<std::int32_t>(s.first2 + row) : 0, two ? 1 : 0,
                   values.data() + off, 4, st);
            if (st != 0) store_failed();
            off += static_cast<std::size_t>(n);
            // `at` outlives the call and has to advance with `off`: the next batch continues from
            // it, and take adds the held values to it for its limit check.
            at += n;
        }
        values.clear();
    };

    // One value per line; blanks around it and blank lines are allowed.
    constexpr std::size_t longest = 4096;
    std::int64_t lineno = 0;
    std::string line;
    bool toolong = false;
    auto take = [&] {
        // Blank lines are counted too, so the number in a message is the line's place in the
        // input.
        ++lineno;
        auto isblank = [](char x) {
            return x == ' ' || x == '\t' || x == '\r' || x == '\v' || x == '\f';
        };
        std::string_view t = line;
        while (!t.empty() && isblank(t.front())) t.remove_prefix(1);
        while (!t.empty() && isblank(t.back())) t.remove_suffix(1);
        // The toolong test matters here: a line whose first 4096 bytes are blank would otherwise
        // be skipped although more bytes followed.
        if (t.empty() && !toolong) return;
        if (toolong) {
            failed("put: line " + std::to_string(lineno) + " is longer than " +
                   std::to_string(longest) + " bytes");
        }
        std::int32_t v = 0;
        int st = 1;
        ctoi(t.data(), static_cast<int>(t.size()), 1, v, st);
        if (st != 0) {
            std::string shownline = shown(t.substr(0, 40));
            if (t.size() > 40) shownline += "...";
            failed("put: line " + std::to_string(lineno) + " is not a 32-bit integer: '" +
                   shownline + "'");
        }
        // The position this value would take is what has been written plus what is held. With 300
        // counts in all and a start of 230, the 71st value is refused, before it enters the
        // buffer.
        if (at + static_cast<std::int64_t>(values.size()) >= total) {
            failed("put: line " + std::to_string(lineno) + ": more values than the " +
                   std::to_string(total - start) + " that fit spectrum " + shown(name) +
                   " from channel " + std::to_string(ch) +
                   (two ? " of index " + std::to_string(ix) : std::string()));
        }
        values.push_back(v);
        // Writing out at exactly one piece keeps the buffer within the capacity reserved for it.
        if (static_cast<std::int64_t>(values.size()) >= piece) write_out();
    };
    std::vector<char> buf(1 << 16);
    for (;;) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
        // A line may run across two reads, so `line` is cleared only at a newline. A line of 4096
        // bytes is kept whole; the next byte sets toolong and the rest is dropped, which bounds
        // the memory used.
        for (std::size_t k = 0; k < n; ++k) {
            if (buf[k] == '\n') {
                take();
                line.clear();
                toolong = false;
            } else if (line.size() < longest) {
                line += buf[k];
            } else {
                toolong = true;
            }
        }
        if (n < buf.size()) break;
    }
    // A short read ends the loop both at the end of input and on an error. The error is tested
    // before the last partial line is taken, so that a number cut off midway is not stored as a
    // value.
    if (std::ferror(stdin)) failed("put: cannot read standard input");
    // Takes a last line without a newline. After a final newline both conditions are false, so
    // nothing is taken twice.
    if (!line.empty() || toolong) take();
    write_out();
    finish(id, name);
}

void cmd_delete(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    connect(true);
    sid id = lookup(name);
    int st = 1;
    sdel(id, st);
    if (st != 0) store_failed();
    finish(id, name);
}

void cmd_title(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    auto text = a.pos[1];
    connect(true);
    sid id = lookup(name);
    int st = 1;
    swtit(id, text.data(), static_cast<int>(text.size()), st);
    if (st != 0) store_failed();
    finish(id, name);
}

// Encodes the arguments into the store's calibration text before connecting, then checks that text
// against the channels of the stored spectrum, and only then writes it. A refusal at any of these
// steps comes before swcal, so the old calibration stays.
void cmd_calibrate(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    auto kind = a.pos[1];
    auto unit = a.pos[2];
    // The first three arguments are the name, the kind and the unit; the rest are coefficients.
    const int count = static_cast<int>(a.pos.size()) - 3;
    // The record of the codec: a0..a3, s0..s3, r01 r02 r03 r12 r13 r23, with
    // room to spare behind them.
    float record[32] = {};
    static constexpr const char* coef[] = {"A0", "A1", "A2", "A3"};
    for (int k = 0; k < count; ++k) {
        record[k] = real_arg(c, coef[k], a.pos[static_cast<std::size_t>(3 + k)]);
    }
    if (const auto* errs = a.find("--errors")) {
        // Fewer errors than coefficients are accepted, down to two: with three coefficients and
        // two errors, the third error stays 0 in the record. More errors than coefficients are
        // refused.
        if (errs->size() < 2 || static_cast<int>(errs->size()) > count) {
            usage_error("calibrate: --errors takes " +
                        (count == 2 ? std::string("2") : "2 to " + std::to_string(count)) +
                        " values, at most one for each coefficient");
        }
        static constexpr const char* sig[] = {"S0", "S1", "S2", "S3"};
        for (std::size_t k = 0; k < errs->size(); ++k) {
            record[4 + k] = real_arg(c, sig[k], (*errs)[k]);
        }
    }
    if (const auto* cors = a.find("--correlations")) {
        if (cors->size() != 6) {
            usage_error("calibrate: --correlations takes 6 values: R01 R02 R03 R12 R13 R23");
        }
        static constexpr const char* cor[] = {"R01", "R02", "R03", "R12", "R13", "R23"};
        // All six correlations are required whatever the number of coefficients, since each has a
        // fixed place, 8 to 13, in the record.
        for (std::size_t k = 0; k < 6; ++k) record[8 + k] = real_arg(c, cor[k], (*cors)[k]);
    }
    char text[caltext_max];
    int length = caltext_max;
    int st = 1;
    secal(text, length, kind.data(), static_cast<int>(kind.size()), unit.data(),
          static_cast<int>(unit.size()), count, record, st);
    if (st != 0) store_failed();
    // length goes in as the capacity and comes back as the length of the text. The clamp keeps the
    // string and the write below within the buffer whatever value came back.
    length = std::clamp(length, 0, caltext_max);
    connect(true);
    sid id = lookup(name);
    // This needs the spectrum's id for its channel range, and so stands between the lookup and the
    // write.
    refuse_unfit_calibration("calibrate: " + shown(name), id, std::string(text, static_cast<std::size_t>(length)));
    st = 1;
    swcal(id, text, length, st);
    if (st != 0) store_failed();
    finish(id, name);
}

void cmd_uncalibrate(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    connect(true);
    sid id = lookup(name);
    int st = 1;
    // A calibration is removed by writing a text of length zero.
    swcal(id, "", 0, st);
    if (st != 0) store_failed();
    finish(id, name);
}

void cmd_check(const command&, const args&) {
    connect();
    std::string result;
    int st = 1;
    scheck(result, st);
    if (st != 0) store_failed();
    finish(0, "");
    if (result == "ok") {
        put("ok\n");
        flush();
        return;
    }
    put(result);
    if (result.empty() || result.back() != '\n') put("\n");
    // The report is flushed before failed is called, so the list of problems goes out ahead of the
    // closing error message.
    flush();
    failed("check: the experiment " + shown(sexptpath()) + " has problems");
}

void cmd_export(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    std::string_view format = "xy";
    if (const auto* f = a.find("--format")) format = (*f)[0];
    if (format != "y" && format != "xy" && format != "csv" && format != "json" && format != "n42" &&
        format != "spe") {
        usage_error("export: --format is y, xy, csv, json, n42 or spe, not '" + shown(format) + "'");
    }
    connect();
    sid id = lookup(name);
    sshape s = inquire(id);
    // The detector formats take over here with the experiment open; control does not come back to
    // the finish and flush at the end.
    if (format == "n42" || format == "spe") return export_detector(id, name, s, format);
    const bool two = twodim(s);
    if (two && (format == "y" || format == "xy")) {
        failed("export: " + shown(name) + " has two dimensions; --format " + std::string(format) +
               " holds one (use csv or json)");
    }
    // Layout y prints no channel numbers, so a reader could not tell that the first count belongs
    // to another channel than 0.
    if (format == "y" && s.first1 != 0) {
        failed("export: " + shown(name) + " starts at channel " + std::to_string(s.first1) +
               ", and layout y always starts at channel 0 (use --format xy)");
    }
    std::string title, cal;
    if (format == "json") {
        title = read_text(id, srtit);
        cal = read_text(id, srcal);
        put("{\"name\": " + jsontext(name) + ", \"first\": " + std::to_string(s.first1) +
            ", \"count\": " + std::to_string(s.count1));
        if (two) {
            put(", \"first2\": " + std::to_string(s.first2) + ", \"count2\": " + std::to_string(s.count2));
        }
        put(", \"title\": " + jsontext(title) + ", \"calibration\": " + jsontext(cal) +
            ", \"counts\": [");
    } else if (format == "csv") {
        put(two ? "channel,index,count\n" : "channel,count\n");
    }
    // Only two-dimensional JSON needs brackets for its rows. Two rows of two counts come out as
    // [[1, 2], [3, 4]]: the row number decides the comma before a row, the position within the row
    // the comma before a count.
    const auto row = [&](std::int64_t r, bool begins) {
        if (format == "json" && two) put(begins ? (r == 0 ? "[" : ", [") : "]");
    };
    walkcounts(id, s, row, [&](std::int64_t ch, std::int64_t index, std::int64_t at, std::int64_t v) {
        if (format == "y") {
            put(v);
            put("\n");
        } else if (format == "xy") {
            put(ch);
            put(" ");
            put(v);
            put("\n");
        } else if (format == "csv") {
            put(ch);
            put(",");
            if (two) {
                put(index);
                put(",");
            }
            put(v);
            put("\n");
        } else {
            // `at` restarts at 0 in each row and runs on across the pieces of a long row, so only
            // the first count of a row goes without a comma.
            if (at > 0) put(", ");
            put(v);
        }
    });
    if (format == "json") put("]}\n");
    finish(id, name);
    flush();
}

void cmd_copy(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    auto newname = name_arg(c, a.pos[1]);
    connect(true);
    sid id = lookup(name);
    sid to = 0;
    int st = 1;
    scopy(id, newname.data(), static_cast<int>(newname.size()), to, st);
    if (st != 0) store_failed();
    // The closing call gets the copy's id and name, not those of the source.
    finish(to, newname);
}

void cmd_rename(const command& c, const args& a) {
    auto name = name_arg(c, a.pos[0]);
    auto newname = name_arg(c, a.pos[1]);
    connect(true);
    sid id = lookup(name);
    int st = 1;
    srename(id, newname.data(), static_cast<int>(newname.size()), st);
    if (st != 0) store_failed();
    finish(id, newname);
}

void cmd_info(const command&, const args&) {
    connect();
    sexptinfo info;
    int st = 1;
    sinfo(info, st);
    if (st != 0) store_failed();
    finish(0, "");
    put("file: " + shown(info.path) + "\n");
    put("schema version: " + std::to_string(info.version) + "\n");
    put("spectra: " + std::to_string(info.spectra) + "\n");
    put("size: " + std::to_string(info.bytes) + " bytes\n");
    flush();
}

}  // namespace tool
