// The store and standard output as the commands use them: every failure
// ends the command with the store's own text.
#include "storeio.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "tool.h"

namespace tool {

namespace {
// Gathers the commands' output in one buffer and wraps store calls so that a nonzero status ends
// the command. Text given to put goes to the innermost capture if this thread has one, otherwise
// to outbuf, which drain empties into stdout. A failed write is only remembered in outfailed until
// flush reports it, so a command must call flush to learn of it.
std::string outbuf;
bool outfailed = false;
constexpr std::size_t outchunk = 1 << 16;
thread_local std::string* capture = nullptr;

// Never throws: the store may be calling back into us (slist) when it runs.
void drain() {
    if (outbuf.empty()) return;
    // After one failed write, later text is dropped rather than written behind a gap.
    if (!outfailed && std::fwrite(outbuf.data(), 1, outbuf.size(), stdout) != outbuf.size()) {
        outfailed = true;
    }
    outbuf.clear();
}
}  // namespace

// Keeping the previous target lets captures nest; they must end in reverse order of creation.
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
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, value);
    put(std::string_view(digits, static_cast<std::size_t>(res.ptr - digits)));
}

void flush() {
    if (capture != nullptr) return;
    drain();
    // fwrite may have succeeded only into stdio's own buffer, so a full disk can first show here.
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

std::variant<std::pair<sid, sshape>, std::string> lookup_onedim(std::string_view name) {
    int st = 1;
    sid id = 0;
    // The size is checked before the cast to int below.
    if (name.empty() || name.size() > static_cast<std::size_t>(zelk_name_max)) return std::string("no such spectrum");
    sname(id, name.data(), static_cast<int>(name.size()), st);
    if (st != 0) return std::string("no such spectrum");
    sshape shape;
    sinq(id, shape, st);
    if (st != 0 || shape.count2 != 0 || shape.count1 < 1) return std::string("not a one-dimensional spectrum");
    return std::pair{id, shape};
}

void finish(sid id, std::string_view name) {
    int st = 1;
    sname(id, name.data(), 0, st);
    // Unlike the programs, the tool must not call a change done that did not
    // reach the disk.
    if (st != 0) store_failed();
}

std::string read_text(sid id, void (*reader)(sid, char*, int&, int&)) {
    std::vector<char> buf(zelk_text_max);
    // Goes in as the buffer's capacity and comes back as the text's length; the clamp keeps the
    // copy inside buf.
    int length = zelk_text_max;
    int st = 1;
    reader(id, buf.data(), length, st);
    if (st != 0) store_failed();
    length = std::clamp(length, 0, zelk_text_max);
    return std::string(buf.data(), static_cast<std::size_t>(length));
}

}  // namespace tool
