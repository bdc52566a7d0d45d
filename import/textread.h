// Text spectrum files: counts only (layout "y") or channel and count pairs
// (layout "xy"), as free-form decimal integer items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "suitelimits.h"  // import_max: the most counts one file may hold; callers reserve one more

// What a parse ended with. `record` numbers the values (y) or pairs (xy)
// from 1; it is the offending one for `bad` and `nonconsecutive`.
enum class textfail { none, toomany, bad, nonconsecutive, empty, longline };

// The longest line the reader takes (line end not counted): far above any
// real spectrum file, it bounds the work on input whose line never ends. A
// line is refused at its character maxline + 1 unless an item ending before
// that character decided the answer, so the result does not depend on how
// the input is cut into pieces.
inline constexpr std::size_t maxline = std::size_t{1} << 20;
struct textresult {
    textfail fail = textfail::none;
    std::int32_t first = 0;
    std::int32_t n = 0;
    std::int32_t record = 1;
};

// The reader as a stream: the file is fed piece by piece, in pieces of any
// size, and the result is the same as for the whole file at once. Memory does
// not grow with the file, and reading stops at the first item that decides
// the result (a bad item, one count too many, a channel out of sequence).
class textparser {
public:
    textparser(bool xy, std::int32_t* counts) : xy_(xy), counts_(counts) {}
    // Takes the next piece; false once the result is decided (finish() then
    // gives it, and further pieces are not needed).
    bool feed(const char* data, std::size_t size);
    // The result at the end of the file.
    textresult finish();

private:
    enum class st { blank, sep, sepcomma, item, rest, done };
    bool endfield(char next, bool eof);  // an item ends before `next` (or at the end)
    const char* quicklines(const char* p, const char* end);
    void fail(textfail f) {
        r_.fail = f;
        state_ = st::done;
    }

    bool xy_;
    std::int32_t* counts_;
    textresult r_;
    st state_ = st::blank;
    bool count_ = false;  // xy: the item being read is the count of a pair
    // The item being read: its sign, whether it has digits, its magnitude
    // (held at 2^31 + 1 once past the range).
    bool neg_ = false, digits_ = false;
    std::uint64_t mag_ = 0;
    std::int32_t channel_ = 0;
    std::size_t linelen_ = 0;  // characters since the last line end
};

// One pass over data[0..size): fills counts[0..n) (capacity import_max) and
// never reads outside the data or writes outside the table.
textresult parsey(const char* data, std::size_t size, std::int32_t* counts);
textresult parsexy(const char* data, std::size_t size, std::int32_t* counts);

// The message of a failed parse of the named file (name printed with its
// significant length; record numbers blank-padded to 16 columns).
std::string textmessage(const textresult& r, const char* name, int namelen, bool xy);

// Read the named file (name[0..namelen)) in layout y or xy into counts
// (at least import_max + 1 elements). Every problem ends the program through
// crash with its message.
void ready(const char* name, int namelen, std::int32_t& first, std::int32_t& n,
           std::int32_t* counts);
void readxy(const char* name, int namelen, std::int32_t& first, std::int32_t& n,
            std::int32_t* counts);
