// Report texts here are a fixed interface: change no byte of their output.
#include "spe.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The file's byte order is fixed, whatever the host's.
inline std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::int32_t lei32(const unsigned char* p) { return static_cast<std::int32_t>(le32(p)); }

}  // namespace

bool roundcount(float v, std::int32_t& out) {
    if (!std::isfinite(v)) return false;
    // In double the sum is exact for every float that can round to a nonzero
    // integer, so no half is lost to the addition.
    const double d = static_cast<double>(v);
    const double r = d >= 0 ? std::trunc(d + 0.5) : std::trunc(d - 0.5);
    if (r < -2147483648.0 || r > 2147483647.0) return false;
    out = static_cast<std::int32_t>(r);
    return true;
}

namespace {

// The bytes of a whole file in memory.
class memsource {
public:
    memsource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    void keep(std::int64_t, std::int64_t) {}
    bool fits(std::int64_t off, std::int64_t len) {
        return off >= 0 && len >= 0 && off + len <= static_cast<std::int64_t>(size_);
    }
    const unsigned char* at(std::int64_t off) const { return data_ + off; }

private:
    const unsigned char* data_;
    std::size_t size_;
};

// A file read from its start only as far as the records reach, keeping only
// the windows the parse reads; whatever follows the records is never read.
// Works alike on regular files and on pipes.
class filesource {
public:
    explicit filesource(int fd) : fd_(fd) {}
    // Bytes of [off, off + len) are kept as they go by (at most two windows:
    // the head of the first record, and the length and counts of the second).
    void keep(std::int64_t off, std::int64_t len) {
        windows_.push_back({off, std::vector<unsigned char>(static_cast<std::size_t>(len))});
    }
    bool fits(std::int64_t off, std::int64_t len) {
        if (off < 0 || len < 0) return false;
        const std::int64_t want = off + len;
        static unsigned char piece[1 << 16];
        while (pos_ < want && !ended_) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(want - pos_, sizeof piece));
            const ssize_t k = ::read(fd_, piece, n);
            if (k < 0 && errno == EINTR) continue;
            // A failed read is reported as a file that ends here.
            if (k <= 0) {
                ended_ = true;
                break;
            }
            for (auto& w : windows_) {
                const std::int64_t lo = std::max(pos_, w.off);
                const std::int64_t hi = std::min<std::int64_t>(pos_ + k, w.off + static_cast<std::int64_t>(w.bytes.size()));
                if (lo < hi) std::memcpy(w.bytes.data() + (lo - w.off), piece + (lo - pos_), static_cast<std::size_t>(hi - lo));
            }
            pos_ += k;
        }
        return pos_ >= want;
    }
    // Only within a kept window that has been read.
    const unsigned char* at(std::int64_t off) const {
        for (const auto& w : windows_)
            if (off >= w.off && off < w.off + static_cast<std::int64_t>(w.bytes.size())) return w.bytes.data() + (off - w.off);
        return nullptr;
    }

private:
    struct window {
        std::int64_t off;
        std::vector<unsigned char> bytes;
    };
    int fd_;
    std::int64_t pos_ = 0;
    bool ended_ = false;
    std::vector<window> windows_;
};

template <typename Source>
speresult parse(Source& src, std::int32_t* counts) {
    speresult r;
    // Offsets are worked out in 64 bits: the lengths come from the file and
    // may be anything.

    // First record: its length, name, n and three further integers, then the
    // rest of its data and its closing length, which must all be there.
    src.keep(0, 16);
    if (!src.fits(0, 4)) {
        r.fail = spefail::unreadable;
        return r;
    }
    const std::int64_t l1 = lei32(src.at(0));
    if (l1 < 24 || !src.fits(4, l1 + 4)) {
        r.fail = spefail::unreadable;
        return r;
    }
    std::memcpy(r.name, src.at(4), 8);
    r.n = lei32(src.at(12));
    if (r.n <= 0) {
        r.fail = spefail::nocounts;
        return r;
    }
    if (r.n > import_max) {
        r.fail = spefail::toomany;
        return r;
    }

    // Second record: at least 4n bytes of data, framed completely.
    const std::int64_t at2 = 8 + l1;
    src.keep(at2, 4 + 4 * static_cast<std::int64_t>(r.n));
    if (!src.fits(at2, 4)) {
        r.fail = spefail::unreadable;
        return r;
    }
    const std::int64_t l2 = lei32(src.at(at2));
    if (l2 < 4 * static_cast<std::int64_t>(r.n) || !src.fits(at2 + 4, l2 + 4)) {
        r.fail = spefail::unreadable;
        return r;
    }
    const unsigned char* reals = src.at(at2 + 4);
    for (std::int32_t i = 0; i < r.n; ++i) {
        const float v = std::bit_cast<float>(le32(reals + 4 * static_cast<std::size_t>(i)));
        if (!roundcount(v, counts[i])) {
            r.fail = spefail::badcount;
            r.channel = i;
            return r;
        }
    }
    return r;
}

}  // namespace

speresult parsespe(const unsigned char* data, std::size_t size, std::int32_t* counts) {
    memsource src(data, size);
    return parse(src, counts);
}

speresult readspe(int fd, std::int32_t* counts) {
    filesource src(fd);
    return parse(src, counts);
}

std::string spemessage(const speresult& r, const std::string& path) {
    switch (r.fail) {
        case spefail::none:
            return {};
        case spefail::unreadable:
            return "error reading file: " + path;
        case spefail::nocounts:
            return "spe file has no counts!";
        case spefail::toomany:
            return "sorry, spe file has more than 16384 counts";
        case spefail::badcount:
            return "bad count at channel " + std::to_string(r.channel) + " in file: " + path;
    }
    return {};
}
