/*
 * Turns failures into exceptions, matches and escapes text, checks arguments, and wraps standard
 * output and the store calls. Each store wrapper presets its status to 1, makes the call, and goes
 * through store_failed() on anything but 0, so a caller that gets control back knows the call
 * succeeded. Messages pass through shown() before failed() throws them. Output gathers in one
 * buffer that drain() empties, unless a capture on the current thread diverts it; a write error is
 * only remembered until flush() reports it.
 */
#include "tool.h"

#include <charconv>
#include <cstdio>

#include "quib.h"

namespace tool {

void usage_error(std::string message) { throw failure{exit_usage, std::move(message)}; }

void failed(std::string message) { throw failure{exit_failed, std::move(message)}; }

// Call this straight after the store call that failed, because serror() gives the text of the last
// error.
void store_failed() {
    char text[512];
    int length = static_cast<int>(sizeof text);
    serror(text, length);
    // The length goes in as the buffer's size and comes back as the text's; clamping it to 0..512
    // keeps the view inside the buffer.
    if (length < 0) length = 0;
    if (length > static_cast<int>(sizeof text)) length = static_cast<int>(sizeof text);
    std::string_view t(text, static_cast<std::size_t>(length));
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ') t.remove_suffix(1);
    // Trailing blanks and control bytes are gone by now, so a text made only of those gets the
    // fixed message instead of an empty one.
    failed(t.empty() ? std::string("the experiment failed") : shown(t));
}

std::string shown(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string r;
    r.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b == '\\') {
            r += "\\\\";
        } else if (b < 0x20 || b == 0x7f) {
            r += "\\x";
            r += hex[b >> 4];
            r += hex[b & 15];
        } else {
            r += ch;
        }
    }
    return r;
}

namespace {
// Matches one element of a glob (anything but "*") at pattern[p] against the
// byte b; `len` gets the element's length in the pattern.
bool globone(std::string_view pat, std::size_t p, unsigned char b, std::size_t& len) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(pat[k]); };
    if (pat[p] == '?') {
        len = 1;
        return true;
    }
    // A backslash that ends the pattern has nothing to escape and falls through to the plain
    // comparison at the end.
    if (pat[p] == '\\' && p + 1 < pat.size()) {
        len = 2;
        return at(p + 1) == b;
    }
    if (pat[p] == '[') {
        std::size_t k = p + 1;
        // "^" negates a set just as "!" does.
        const bool negate = k < pat.size() && (pat[k] == '!' || pat[k] == '^');
        if (negate) ++k;
        bool hit = false;
        bool firstitem = true;
        // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a", and "[!]]"
        // matches any byte but "]".
        while (k < pat.size() && (pat[k] != ']' || firstitem)) {
            firstitem = false;
            unsigned char lo = at(k);
            if (pat[k] == '\\' && k + 1 < pat.size()) lo = at(++k);
            unsigned char hi = lo;
            // A "-" just before the closing bracket makes no range: "[a-]" matches "a" or "-". A
            // reversed range such as "[z-a]" matches nothing.
            if (k + 2 < pat.size() && pat[k + 1] == '-' && pat[k + 2] != ']') {
                k += 2;
                hi = at(k);
                if (pat[k] == '\\' && k + 1 < pat.size()) hi = at(++k);
            }
            if (b >= lo && b <= hi) hit = true;
            ++k;
        }
        if (k < pat.size()) {
            len = k + 1 - p;
            return hit != negate;
        }
        // No closing bracket: the "[" is an ordinary character.
    }
    len = 1;
    return at(p) == b;
}
}  // namespace

// Only the latest "*" is ever retried, so no recursion is needed. For "*ab" against "aab", the "*"
// first takes nothing and "b" fails on the second "a"; it then takes one byte, and "ab" matches
// the rest.
bool globmatch(std::string_view pattern, std::string_view name) {
    constexpr std::size_t none = std::string_view::npos;
    std::size_t p = 0, n = 0, star = none, starn = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            starn = n;
            continue;
        }
        std::size_t len = 0;
        if (p < pattern.size() && globone(pattern, p, static_cast<unsigned char>(name[n]), len)) {
            p += len;
            ++n;
            continue;
        }
        if (star == none) return false;
        // Let the last "*" take one byte more and try again from there.
        p = star;
        n = ++starn;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Pattern left over after trailing stars still needs bytes the name doesn't have: "a?" doesn't
    // match "a".
    return p == pattern.size();
}

// The index must be inside the text. ASCII gives 1, control bytes included, so callers have to
// treat those themselves.
std::size_t utf8seq(std::string_view bytes, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char b = at(i);
    if (b < 0x80) return 1;
    std::size_t len = 0;
    // Narrowing the second byte shuts out overlong forms after e0 and f0, and values above
    // U+10FFFF after f4.
    unsigned lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;  // no surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed.
    if (i + len > bytes.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    }
    return len;
}

// A JSON string of bytes: well-formed UTF-8 stays as it is; a byte outside it
// is given as the character of the same number (U+0080..U+00FF).
std::string jsontext(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string r = "\"";
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8seq(bytes, i);
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (len > 1) {
            r.append(bytes.substr(i, len));
            i += len;
            continue;
        }
        // One byte is consumed even when it is malformed, so the loop moves on and tries the next
        // byte afresh.
        ++i;
        if (b == '"' || b == '\\') {
            r += '\\';
            r += static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7f || len == 0) {
            r += "\\u00";
            r += hex[b >> 4];
            r += hex[b & 15];
        } else {
            r += static_cast<char>(b);
        }
    }
    return r + "\"";
}


std::string xmltext(std::string_view bytes) {
    std::string r;
    r.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const char ch = bytes[i];
        const auto b = static_cast<unsigned char>(ch);
        const std::size_t len = utf8seq(bytes, i);
        if (len > 1) {
            r.append(bytes.substr(i, len));
            i += len;
            continue;
        }
        ++i;
        switch (ch) {
            case '&': r += "&amp;"; break;
            case '<': r += "&lt;"; break;
            case '>': r += "&gt;"; break;
            case '"': r += "&quot;"; break;
            case '\'': r += "&apos;"; break;
            default:
                // XML has no place for control characters, and the file is
                // UTF-8: a byte of neither kind shows as "?".
                if (len == 0 || b < 0x20 || b == 0x7f) r += '?';
                else r += ch;
        }
    }
    return r;
}

// The first entry of that name wins. A flag gives a pointer to an empty list, not nullptr, which
// is what has() relies on. The pointer holds only while opts is unchanged.
const std::vector<std::string_view>* args::find(std::string_view name) const {
    for (const auto& o : opts) {
        if (o.name == name) return &o.values;
    }
    return nullptr;
}

std::string usageline(const command& c) {
    std::string r = "zelk ";
    r += c.name;
    if (!c.synopsis.empty()) {
        r += ' ';
        r += c.synopsis;
    }
    return r;
}

// A shown argument in an error message, cut so the message stays short.
static std::string quoted(std::string_view text) {
    constexpr std::size_t most = 40;
    std::string r = "'";  // not "'" + shown(): GCC 12 -O3 warns falsely (-Wrestrict)
    // The cut comes before escaping, so 40 control bytes can still show as 160 characters.
    r += shown(text.substr(0, most));
    if (text.size() > most) r += "...";
    return r + "'";
}

std::string_view name_arg(const command& c, std::string_view name) {
    if (name.empty() || name.size() > static_cast<std::size_t>(zelk_name_max)) {
        usage_error(std::string(c.name) + ": a spectrum name is 1 to " +
                    std::to_string(zelk_name_max) + " bytes long");
    }
    return name;
}

std::int32_t int_arg(const command& c, std::string_view what, std::string_view text) {
    std::int32_t v = 0;
    int st = 1;
    ctoi(text.data(), static_cast<int>(text.size()), 1, v, st);
    if (st != 0) {
        usage_error(std::string(c.name) + ": " + std::string(what) +
                    " is not a 32-bit integer: " + quoted(text));
    }
    return v;
}

float real_arg(const command& c, std::string_view what, std::string_view text) {
    float v = 0.0F;
    int st = 1;
    ctor(text.data(), static_cast<int>(text.size()), 1, v, st);
    if (st != 0) {
        usage_error(std::string(c.name) + ": " + std::string(what) + " is not a number: " +
                    quoted(text));
    }
    return v;
}

namespace {
std::string outbuf;
// Never reset: after one failed write drain() discards its data, and every uncaptured flush()
// fails.
bool outfailed = false;
constexpr std::size_t outchunk = 1 << 16;
thread_local std::string* capture = nullptr;

// Never throws: the store may be calling back into us (slist) when it runs.
void drain() {
    if (outbuf.empty()) return;
    if (!outfailed && std::fwrite(outbuf.data(), 1, outbuf.size(), stdout) != outbuf.size()) {
        outfailed = true;
    }
    outbuf.clear();
}
}  // namespace

// Keeping the previous target lets captures nest, provided they end in reverse order on the same
// thread. The string must outlive the capture.
captured::captured(std::string& into) : prev_(capture) { capture = &into; }
captured::~captured() { capture = prev_; }

void put(std::string_view text) {
    if (capture != nullptr) {
        capture->append(text);
        return;
    }
    outbuf += text;
    if (outbuf.size() >= outchunk) drain();
}

void put(std::int64_t value) {
    // The longest value, the lowest 64-bit integer, takes 20 characters with its sign, so the
    // conversion can't run out of room.
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, value);
    put(std::string_view(digits, static_cast<std::size_t>(res.ptr - digits)));
}

void flush() {
    if (capture != nullptr) return;
    drain();
    // Data accepted by fwrite may still sit in stdio's buffer, so an error such as a full disk may
    // only show here.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) outfailed = true;
    if (outfailed) failed("cannot write standard output");
}

void connect(bool change) {
    int st = 1;
    sexpt(st);
    if (st != 0) store_failed();
    if (change) {
        swbegin(st);
        if (st != 0) store_failed();
    }
}

// A name the store can't find ends the command too; there is no "not found" result to test for.
sid lookup(std::string_view name) {
    sid id = 0;
    int st = 1;
    sname(id, name.data(), static_cast<int>(name.size()), st);
    if (st != 0) store_failed();
    return id;
}

sshape inquire(sid id) {
    sshape shape;
    int st = 1;
    sinq(id, shape, st);
    if (st != 0) store_failed();
    return shape;
}

void finish(sid id, std::string_view name) {
    int st = 1;
    // The length passed is 0, not the name's size; that sets this closing call apart from the one
    // in lookup().
    sname(id, name.data(), 0, st);
    // Unlike the programs, the tool must not call a change done that did not
    // reach the disk.
    if (st != 0) store_failed();
}

}  // namespace tool
