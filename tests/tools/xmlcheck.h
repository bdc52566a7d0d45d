// A small XML reader for the tests of zelk plot: it accepts only well-formed
// documents (one root element, matching tags, quoted and unique attributes,
// known entities, no stray "<" or "&", well-formed UTF-8) and gives the
// element tree, so a test can look for the marks a picture holds.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xmlcheck {

// A node owns its children, while attr() and collect() hand out plain pointers into the tree, so
// the root must live as long as those are used.
struct element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<std::unique_ptr<element>> children;
    std::string text;  // character data directly inside, entities resolved

    const std::string* attr(std::string_view key) const {
        for (const auto& [k, v] : attrs) {
            if (k == key) return &v;
        }
        return nullptr;
    }
    // The text of this element and of everything inside it.
    std::string alltext() const {
        // The element's own text comes first, then that of its children, which is not document
        // order: for "a", a child holding "x", then "c", `text` is "ac" and the result "acx".
        std::string r = text;
        for (const auto& c : children) r += c->alltext();
        return r;
    }
    // Every element below (and including) this one for which `pred` holds.
    template <class Pred>
    void collect(Pred pred, std::vector<const element*>& out) const {
        // A parent goes in before its children and these in their order, so matches come out in
        // document order. `out` is added to, not cleared.
        if (pred(*this)) out.push_back(this);
        for (const auto& c : children) c->collect(pred, out);
    }
    // Compares the whole attribute value: an element whose class is "axis grid" matches neither
    // "axis" nor "grid".
    bool hasclass(std::string_view cls) const {
        const std::string* c = attr("class");
        return c != nullptr && *c == cls;
    }
};

class parser {
public:
    // The document is only viewed, so its bytes must outlive the parser; the tree holds copies and
    // does not need them.
    explicit parser(std::string_view doc) : s_(doc) {}

    std::unique_ptr<element> document() {
        // The encoding is checked over the whole document first, so the rest can compare single
        // bytes: no byte of a multi-byte character can equal an ASCII mark such as "<".
        checkutf8();
        skipspace();
        if (starts("<?xml")) {
            auto end = s_.find("?>", p_);
            if (end == std::string_view::npos) fail("unterminated XML declaration");
            p_ = end + 2;
        }
        skipmisc();
        if (!starts("<")) fail("no root element");
        auto root = elementat();
        skipmisc();
        // skipmisc() has passed spaces and comments, so a second root or stray text stops here.
        if (p_ != s_.size()) fail("content after the root element");
        return root;
    }

private:
    std::string_view s_;
    std::size_t p_ = 0;

    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("not well-formed at byte " + std::to_string(p_) + ": " + why);
    }
    // Near the end substr() gives fewer bytes than `t` has, which compares unequal, so no length
    // check is needed. p_ may equal the size but must not pass it, or substr() throws.
    bool starts(std::string_view t) const { return s_.substr(p_, t.size()) == t; }
    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skipspace() {
        while (p_ < s_.size() && space(s_[p_])) ++p_;
    }
    void skipmisc() {
        for (;;) {
            skipspace();
            if (starts("<!--")) {
                // The search starts behind the four opening bytes, so their own dashes cannot
                // count as part of the closing mark.
                auto end = s_.find("-->", p_ + 4);
                if (end == std::string_view::npos) fail("unterminated comment");
                p_ = end + 3;
            } else {
                return;
            }
        }
    }
    void checkutf8() const {
        for (std::size_t i = 0; i < s_.size();) {
            auto b = static_cast<unsigned char>(s_[i]);
            // Length 0 marks a byte that cannot start a character: 0x80..0xbf only continue one,
            // 0xc0 and 0xc1 could only start an overlong form, and above 0xf4 lies past the last
            // code point. For 0xe2 the length is 3, so two continuation bytes must follow.
            std::size_t len = b < 0x80 ? 1 : (b >= 0xc2 && b <= 0xdf) ? 2 : (b >= 0xe0 && b <= 0xef) ? 3
                                          : (b >= 0xf0 && b <= 0xf4) ? 4 : 0;
            // The length is held against the end before the loop below reads the continuation
            // bytes.
            if (len == 0 || i + len > s_.size()) throw std::runtime_error("not UTF-8 at byte " + std::to_string(i));
            for (std::size_t k = 1; k < len; ++k) {
                auto c = static_cast<unsigned char>(s_[i + k]);
                if (c < 0x80 || c > 0xbf) throw std::runtime_error("not UTF-8 at byte " + std::to_string(i));
            }
            if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
                throw std::runtime_error("control character at byte " + std::to_string(i));
            }
            i += len;
        }
    }
    static bool namechar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == ':' || c == '.';
    }
    std::string name() {
        std::size_t b = p_;
        if (p_ >= s_.size() || !namechar(s_[p_]) || (s_[p_] >= '0' && s_[p_] <= '9') || s_[p_] == '-') {
            fail("expected a name");
        }
        while (p_ < s_.size() && namechar(s_[p_])) ++p_;
        return std::string(s_.substr(b, p_ - b));
    }
    // Character data up to `stop`, with entities resolved; "<" never allowed.
    std::string chars(char stop) {
        // Stops on `stop` without consuming it, or at the end of the document; the caller tells
        // the two apart by p_.
        std::string r;
        while (p_ < s_.size() && s_[p_] != stop) {
            char c = s_[p_];
            if (c == '<') fail("'<' inside character data");
            if (c == '&') {
                auto end = s_.find(';', p_);
                // The ";" may stand at most 10 bytes after the "&", which leaves 9 for the name; a
                // bare "&" is thus not paired with a ";" far along the text.
                if (end == std::string_view::npos || end - p_ > 10) fail("bare '&'");
                std::string_view ent = s_.substr(p_ + 1, end - p_ - 1);
                // Numeric references are not decoded: each gives a single "?", so a test cannot
                // look for the character itself.
                if (ent == "amp") r += '&';
                else if (ent == "lt") r += '<';
                else if (ent == "gt") r += '>';
                else if (ent == "quot") r += '"';
                else if (ent == "apos") r += '\'';
                else if (ent.size() > 1 && ent[0] == '#') r += '?';
                else fail("unknown entity &" + std::string(ent) + ";");
                p_ = end + 1;
                continue;
            }
            r += c;
            ++p_;
        }
        return r;
    }
    // Expects p_ on the "<" and leaves it just behind the element's end. Attributes are read
    // first, then text, comments and children in turn until the closing tag.
    std::unique_ptr<element> elementat() {
        ++p_;  // '<'
        auto e = std::make_unique<element>();
        e->name = name();
        for (;;) {
            std::size_t before = p_;
            skipspace();
            if (starts("/>")) {
                p_ += 2;
                return e;
            }
            if (starts(">")) {
                ++p_;
                break;
            }
            // Both tag ends were tried above, so an attribute must follow, and p_ not having moved
            // means no space stood before it, as when a second attribute touches the closing quote
            // of the first.
            if (p_ == before) fail("expected a space before an attribute");
            std::string key = name();
            if (e->attr(key) != nullptr) fail("attribute " + key + " given twice");
            skipspace();
            if (!starts("=")) fail("expected '=' after " + key);
            ++p_;
            skipspace();
            if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\'')) fail("unquoted attribute " + key);
            char q = s_[p_++];
            std::string v = chars(q);
            if (p_ >= s_.size()) fail("unterminated attribute " + key);
            ++p_;
            e->attrs.emplace_back(std::move(key), std::move(v));
        }
        for (;;) {
            // Text is appended because it may come in several runs, split by children and
            // comments.
            e->text += chars('<');
            if (p_ >= s_.size()) fail("element " + e->name + " is not closed");
            if (starts("</")) {
                p_ += 2;
                std::string end = name();
                if (end != e->name) fail("</" + end + "> closes <" + e->name + ">");
                skipspace();
                if (!starts(">")) fail("expected '>'");
                ++p_;
                return e;
            }
            if (starts("<!--")) {
                auto end = s_.find("-->", p_ + 4);
                if (end == std::string_view::npos) fail("unterminated comment");
                p_ = end + 3;
                continue;
            }
            // Calls itself for the child, so the call depth equals the nesting. Anything else that
            // starts with "<", such as a CDATA section, fails there for want of a name.
            e->children.push_back(elementat());
        }
    }
};

inline std::unique_ptr<element> parse(std::string_view doc) { return parser(doc).document(); }

}  // namespace xmlcheck
