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

// Blanks, tabs and line ends separate items; a carriage return counts as part
// of a line end so that files with CR LF line ends read the same.
inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline const char* skipblanks(const char* p, const char* end) {
    while (p < end && blank(*p)) ++p;
    return p;
}

// Past the next line end, or the end of the data.
inline const char* nextline(const char* p, const char* end) {
    if (p < end && *p == '\n') return p + 1;  // the usual case: nothing after the item
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    return nl ? static_cast<const char*>(nl) + 1 : end;
}

// One item at p (p < end, not a blank): an optional sign and decimal digits.
// It is bad when it holds no digit, when a decimal point, an exponent letter,
// a repeat star or a sign follows its digits (a real number or a form this
// reader does not take: never read as a different integer), or when its value
// lies outside the signed 32-bit range. On success p moves past the digits.
inline bool item(const char*& p, const char* end, std::int32_t& value) {
    const char* q = p;
    bool neg = false;
    if (*q == '+' || *q == '-') {
        neg = *q == '-';
        ++q;
    }
    const char* digits = q;
    std::uint64_t mag = 0;
    for (; q < end; ++q) {
        const unsigned d = static_cast<unsigned char>(*q) - unsigned{'0'};
        if (d > 9) break;
        // Once past the range the exact magnitude no longer matters.
        mag = mag * 10 + d;
        if (mag > 2147483648u) mag = 2147483649u;
    }
    if (q == digits) return false;
    if (q < end) {
        switch (*q) {
            case '.': case 'd': case 'D': case 'e': case 'E': case 'q': case 'Q':
            case '*': case '+': case '-':
                return false;
            default:
                break;
        }
    }
    if (mag > (neg ? 2147483648u : 2147483647u)) return false;
    value = neg ? static_cast<std::int32_t>(-static_cast<std::int64_t>(mag))
                : static_cast<std::int32_t>(mag);
    p = q;
    return true;
}

}  // namespace

textresult parsey(const char* data, std::size_t size, std::int32_t* counts) {
    textresult r;
    const char* p = data;
    const char* const end = data + size;
    for (;;) {
        p = skipblanks(p, end);
        if (p == end) break;
        std::int32_t v = 0;
        if (!item(p, end, v)) {
            r.fail = textfail::bad;
            return r;
        }
        if (r.n == maxcounts) {
            r.fail = textfail::toomany;
            return r;
        }
        counts[r.n++] = v;
        ++r.record;
        p = nextline(p, end);
    }
    if (r.n == 0) r.fail = textfail::empty;
    return r;
}

textresult parsexy(const char* data, std::size_t size, std::int32_t* counts) {
    textresult r;
    const char* p = data;
    const char* const end = data + size;
    for (;;) {
        p = skipblanks(p, end);
        if (p == end) break;
        std::int32_t channel = 0, count = 0;
        if (!item(p, end, channel)) {
            r.fail = textfail::bad;
            return r;
        }
        // Channel and count are separated by blanks, tabs, line ends and at
        // most one comma. A channel with no count after it ends the file.
        p = skipblanks(p, end);
        if (p < end && *p == ',') p = skipblanks(p + 1, end);
        if (p == end) break;
        if (!item(p, end, count)) {
            r.fail = textfail::bad;
            return r;
        }
        if (r.n == 0) r.first = channel;
        if (r.n == maxcounts) {
            r.fail = textfail::toomany;
            return r;
        }
        if (static_cast<std::int64_t>(channel) != static_cast<std::int64_t>(r.first) + r.n) {
            r.fail = textfail::nonconsecutive;
            return r;
        }
        counts[r.n++] = count;
        ++r.record;
        p = nextline(p, end);
    }
    if (r.n == 0) r.fail = textfail::empty;
    return r;
}

slurped slurp(const char* path, int len, std::vector<char>& buf, std::size_t& size) {
    static std::string cpath;  // reused: a batch opens one file after another
    size = 0;
    struct fdcloser {
        int fd;
        ~fdcloser() {
            if (fd >= 0) ::close(fd);
        }
    };
    try {
        cpath.assign(path, static_cast<std::size_t>(std::max(len, 0)));
        if (cpath.find('\0') != std::string::npos) return slurped::noopen;
        fdcloser f{::open(cpath.c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd < 0) return slurped::noopen;
        struct stat st {};
        if (::fstat(f.fd, &st) != 0 || S_ISDIR(st.st_mode)) return slurped::noopen;
        // A regular file is read in one read of its whole size; anything
        // else (a pipe) is read until its end.
        const bool regular = S_ISREG(st.st_mode);
        const std::size_t want = regular ? static_cast<std::size_t>(st.st_size) : 0;
        if (buf.size() < want + 1) buf.resize(want + 1);
        std::size_t got = 0;
        for (;;) {
            if (regular && got >= want) break;
            if (got == buf.size()) buf.resize(std::max<std::size_t>(buf.size() * 2, 65536));
            ssize_t k = ::read(f.fd, buf.data() + got, buf.size() - got);
            if (k < 0) {
                if (errno == EINTR) continue;
                return slurped::noread;
            }
            if (k == 0) break;
            got += static_cast<std::size_t>(k);
        }
        size = got;
        return slurped::ok;
    } catch (const std::bad_alloc&) {
        return slurped::noread;
    }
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
    }
    return m;
}

namespace {

std::vector<char> filebuf;  // one buffer for every file of the run

void readtext(const char* name, int namelen, std::int32_t& first, std::int32_t& n,
              std::int32_t* counts, bool xy) {
    first = 0;
    n = 0;
    std::size_t size = 0;
    if (slurp(name, namelen, filebuf, size) != slurped::ok) {
        // A file that cannot be read whole is as good as one that cannot be
        // opened: nothing of it is imported.
        std::string m = "unable to open file ";
        m.append(name, static_cast<std::size_t>(siglen(name, namelen)));
        crash(m);
    }
    textresult r = xy ? parsexy(filebuf.data(), size, counts) : parsey(filebuf.data(), size, counts);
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
