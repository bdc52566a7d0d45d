// Report texts here are a fixed interface: change no byte of their output.
#include "textread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "messages.h"
#include "options.h"

namespace {

// Blanks, tabs and line ends separate items. A carriage return ends a line
// as a line feed does: files with CR LF line ends read the same, and so do
// old files with CR alone.
inline bool lineend(char c) { return c == '\n' || c == '\r'; }
inline bool blank(char c) { return c == ' ' || c == '\t' || lineend(c); }

inline const char* skipblanks(const char* p, const char* end) {
    while (p < end && blank(*p)) ++p;
    return p;
}

inline bool badafter(char c) {
    switch (c) {
        case '.': case 'd': case 'D': case 'e': case 'E': case 'q': case 'Q':
        case '*': case '+': case '-':
            return true;
        default:
            return false;
    }
}

}  // namespace

// An item is an optional sign and decimal digits. It is bad when it holds no
// digit, when a decimal point, an exponent letter, a repeat star or a sign
// follows its digits (a real number or a form this reader does not take:
// never read as a different integer), or when its value lies outside the
// signed 32-bit range.
bool textparser::endfield(char next, bool eof) {
    if (!digits_ || (!eof && badafter(next)) || mag_ > (neg_ ? 2147483648u : 2147483647u)) {
        fail(textfail::bad);
        return false;
    }
    const auto v = neg_ ? static_cast<std::int32_t>(-static_cast<std::int64_t>(mag_))
                        : static_cast<std::int32_t>(mag_);
    if (xy_ && !count_) {
        channel_ = v;
        state_ = st::sep;
        return true;
    }
    if (xy_ && r_.n == 0) r_.first = channel_;
    if (r_.n == import_max) {
        fail(textfail::toomany);
        return false;
    }
    if (xy_ && static_cast<std::int64_t>(channel_) != static_cast<std::int64_t>(r_.first) + r_.n) {
        fail(textfail::nonconsecutive);
        return false;
    }
    counts_[r_.n++] = v;
    ++r_.record;
    state_ = st::rest;  // the rest of the line, from the character that ended the item
    return true;
}

// The common layout-y line, up to nine digits and a line end, read at once;
// anything else is left to the general path from the start of its line.
const char* textparser::quicklines(const char* p, const char* end) {
    while (end - p >= 11 && r_.n < import_max) {
        const char* q = p;
        std::uint32_t v = 0;
        for (; q < p + 9; ++q) {
            const unsigned d = static_cast<unsigned char>(*q) - unsigned{'0'};
            if (d > 9) break;
            v = v * 10 + d;
        }
        if (q == p || *q != '\n') break;
        counts_[r_.n++] = static_cast<std::int32_t>(v);
        ++r_.record;
        p = q + 1;
    }
    return p;
}

bool textparser::feed(const char* p, std::size_t size) {
    // A line is refused where it grows past maxline characters, unless an
    // item before that point decides the answer: the piece is read only up
    // to there. Most pieces cannot reach the limit and are not scanned.
    std::size_t take = size;
    if (linelen_ + size > maxline) {
        std::size_t len = linelen_;
        for (std::size_t i = 0; i < size; ++i) {
            len = lineend(p[i]) ? 0 : len + 1;
            if (len > maxline) {
                take = i;
                break;
            }
        }
    }
    const char* const begin = p;
    const char* const end = p + take;
    while (p < end) {
        switch (state_) {
            case st::done:
                return false;
            case st::blank:
            case st::sep:
            case st::sepcomma: {
                if (state_ == st::blank && !xy_) p = quicklines(p, end);
                p = skipblanks(p, end);
                if (p == end) break;
                // Channel and count are separated by blanks, tabs, line ends
                // and at most one comma.
                if (state_ == st::sep && *p == ',') {
                    state_ = st::sepcomma;
                    ++p;
                    break;
                }
                count_ = state_ != st::blank;
                neg_ = false;
                digits_ = false;
                mag_ = 0;
                if (*p == '+' || *p == '-') neg_ = *p++ == '-';
                state_ = st::item;
                break;
            }
            case st::item: {
                for (; p < end; ++p) {
                    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
                    if (d > 9) break;
                    digits_ = true;
                    // Once past the range the exact magnitude no longer matters.
                    mag_ = mag_ * 10 + d;
                    if (mag_ > 2147483648u) mag_ = 2147483649u;
                }
                if (p < end && !endfield(*p, false)) return false;
                break;
            }
            case st::rest: {
                p = std::find_if(p, end, lineend);
                if (p == end) break;
                ++p;
                state_ = st::blank;
                break;
            }
        }
    }
    if (state_ == st::done) return false;
    if (take < size) {
        fail(textfail::longline);
        return false;
    }
    // The length of the line the piece ends in: from its last line end, or
    // the whole piece added to the line before.
    const char* q = end;
    while (q > begin && !lineend(q[-1])) --q;
    linelen_ = q > begin ? static_cast<std::size_t>(end - q) : linelen_ + size;
    return true;
}

textresult textparser::finish() {
    // An item cut by the end of the file ends there; a channel without its
    // count at the very end is dropped.
    if (state_ == st::item) endfield('\0', true);
    if (state_ != st::done && r_.n == 0) r_.fail = textfail::empty;
    state_ = st::done;
    return r_;
}

textresult parsey(const char* data, std::size_t size, std::int32_t* counts) {
    textparser t(false, counts);
    t.feed(data, size);
    return t.finish();
}

textresult parsexy(const char* data, std::size_t size, std::int32_t* counts) {
    textparser t(true, counts);
    t.feed(data, size);
    return t.finish();
}

std::string textmessage(const textresult& r, const char* name, int namelen, bool xy) {
    std::string_view nm(name, static_cast<std::size_t>(siglen(name, namelen)));
    char rec[32];
    std::snprintf(rec, sizeof rec, "%-16d", static_cast<int>(r.record));
    std::string m;
    switch (r.fail) {
        case textfail::none:
            break;
        case textfail::toomany:
            m = "more than 16384 counts";
            break;
        case textfail::bad:
            m = xy ? "bad channel or count in " : "bad count in ";
            m.append(nm).append(" at line ").append(rec);
            break;
        case textfail::nonconsecutive:
            m = "non-consecutive channel number in ";
            m.append(nm).append(" at line ").append(rec);
            break;
        case textfail::empty:
            m = "no counts at all in ";
            m.append(nm);
            break;
        case textfail::longline:
            m = "line longer than " + std::to_string(maxline) + " characters in ";
            m.append(nm);
            break;
    }
    return m;
}

namespace {

// Fills the count table from the named file, read piece by piece. false when
// it cannot be opened (or is a directory) or a read fails.
bool readfile(const char* name, int namelen, bool xy, std::int32_t* counts, textresult& r) {
    static std::string cpath;                // reused: a batch reads one file after another
    static char piece[1 << 16];
    cpath.assign(name, static_cast<std::size_t>(std::max(namelen, 0)));
    if (cpath.find('\0') != std::string::npos) return false;
    const int fd = ::open(cpath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    textparser t(xy, counts);
    while (ok) {
        const ssize_t k = ::read(fd, piece, sizeof piece);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) ok = false;
        if (k <= 0 || !t.feed(piece, static_cast<std::size_t>(k))) break;
    }
    ::close(fd);
    r = t.finish();
    return ok;
}

void readtext(const char* name, int namelen, std::int32_t& first, std::int32_t& n,
              std::int32_t* counts, bool xy) {
    first = 0;
    n = 0;
    textresult r;
    if (!readfile(name, namelen, xy, counts, r)) {
        // A file that cannot be read to its end is as good as one that cannot
        // be opened: nothing of it is imported.
        std::string m = "unable to open file ";
        m.append(name, static_cast<std::size_t>(siglen(name, namelen)));
        crash(m);
    }
    if (r.fail != textfail::none) crash(textmessage(r, name, namelen, xy));
    first = r.first;
    n = r.n;
}

}  // namespace

void ready(const char* name, int namelen, std::int32_t& first, std::int32_t& n,
           std::int32_t* counts) {
    readtext(name, namelen, first, n, counts, false);
}

void readxy(const char* name, int namelen, std::int32_t& first, std::int32_t& n,
            std::int32_t* counts) {
    readtext(name, namelen, first, n, counts, true);
}
