// Report texts here are a fixed interface: change no byte of their output.
#include "xaif.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "quib.h"
#include "suitelimits.h"

namespace xaif {

namespace {

// The default table, filled by position, so the order must match the members of storeops. The
// stream functions reach the store through current; the descriptor family further down calls the
// store directly and does not see a replaced entry.
const storeops storeown{::sinq, ::srmax, ::sread, ::swrite, ::swmax, ::sdef, ::exstop};
storeops current = storeown;

stream xaif1c[nstreams];
// The block at index s - 1 belongs to stream s. State 0 is closed, 1 is open with nothing valid in
// the buffer, and 2 means the buffer holds the block its bounds describe; on a write stream that
// block still has to be stored.
block blocks[nstreams];

// Hands a failure to exstop and gives the status back for the caller to
// return (exstop normally ends the process). The adapter's own codes come
// with their text, which exstop prints; a store failure has its text already.
int fail(int status) {
    if (status == badstr) zelkerr::set(status, "stream number outside 1..3");
    else if (status == isopn) zelkerr::set(status, "stream already open");
    else if (status == notopn) zelkerr::set(status, "stream not open");
    // An exstop put into the table may return, so callers must still pass the status on and stop.
    current.exstop(status);
    return status;
}

bool goodstream(int s) { return s >= 1 && s <= nstreams; }

// The two checks that open most entry points. 0 when the call may go on,
// else the status already handed to exstop.
int checks(int s, bool opening) {
    // The number is checked before it is used as an index, since anything outside 1 to nstreams
    // would reach beyond the arrays.
    if (!goodstream(s)) return fail(badstr);
    int state = xaif1c[s - 1].state;
    if (opening && state != 0) return fail(isopn);
    if (!opening && state == 0) return fail(notopn);
    return 0;
}

// The sum is formed in 64 bits, because first + count may exceed the 32-bit range for a spectrum
// ending near its top. With a count of 0 nothing is inside.
bool inside(std::int64_t v, std::int32_t first, std::int32_t count) {
    return v >= first && v < static_cast<std::int64_t>(first) + count;
}

// Length of a block starting at channel c: up to the spectrum's last channel.
std::int32_t blocklen(const stream& st, std::int32_t c) {
    // With first1 = 0, count1 = 1024 and c = 1000, the rest is 24, so the block has 24 channels,
    // or blockmax if that is smaller. Callers have checked that c is inside the spectrum, which
    // keeps the result at 1 or more.
    std::int64_t rest = static_cast<std::int64_t>(st.first1) + st.count1 - c;
    return static_cast<std::int32_t>(std::min<std::int64_t>(blockmax, rest));
}

// Starts a write block at channel c (second-dimension index r, with rows
// telling whether the block belongs to one index). The block is loaded with
// what the store holds, so that channels never given a value are written back
// unchanged: a block of zeros would wipe channels written earlier through
// another block that overlaps this one.
int startwrite(int s, std::int32_t c, std::int32_t r, bool rows) {
    stream& st = xaif1c[s - 1];
    block& b = blocks[s - 1];
    b.bstart = c;
    b.blen = blocklen(st, c);
    if (rows) {
        b.bstart2 = r;
        b.blen2 = 1;
    }
    std::fill(std::begin(b.buffer), std::end(b.buffer), 0);
    int status = 0;
    current.sread(st.ident, b.bstart, b.blen, rows ? b.bstart2 : 0, rows ? 1 : 0, b.buffer, 4,
                  status);
    // The state stays 1 on failure, so the new bounds are not taken for a loaded block and the
    // next write loads again.
    if (status != 0) return fail(status);
    return 0;
}

// Writes the held block when the channel (and index) falls outside it.
int flushif(int s, bool outside, bool rows) {
    stream& st = xaif1c[s - 1];
    block& b = blocks[s - 1];
    // State 1 has nothing to store, whatever the old bounds say.
    if (st.state != 2 || !outside) return 0;
    int status = 0;
    current.swrite(st.ident, b.bstart, b.blen, rows ? b.bstart2 : 0, rows ? b.blen2 : 0, b.buffer,
                   4, status);
    if (status != 0) return fail(status);
    // Going back to 1 is what makes writeat load a new block. After a failed write the state stays
    // 2, and the values remain in the buffer.
    st.state = 1;
    return 0;
}

// The range only widens: replacing a large value by a smaller one does not bring maxval down
// again.
void note(block& b, std::int32_t v) {
    b.minval = std::min(b.minval, v);
    b.maxval = std::max(b.maxval, v);
}

// Serves the value from the held block when it can, else loads a block that begins at the
// requested channel. Ascending reads therefore reach the store once per block, while stepping down
// from channel 10 to 9 loads a new block. With rows a block covers a single index, so a change of
// index reloads too.
int readat(int s, std::int32_t c, std::int32_t r, bool rows, std::int32_t& value) {
    stream& st = xaif1c[s - 1];
    block& b = blocks[s - 1];
    bool held = st.state == 2 && c >= b.bstart && static_cast<std::int64_t>(c) < static_cast<std::int64_t>(b.bstart) + b.blen;
    if (rows) held = held && r >= b.bstart2 && static_cast<std::int64_t>(r) < static_cast<std::int64_t>(b.bstart2) + b.blen2;
    if (held) {
        value = b.buffer[c - b.bstart];
        return 0;
    }
    b.bstart = c;
    b.blen = blocklen(st, c);
    if (rows) {
        b.bstart2 = r;
        b.blen2 = 1;
    }
    int status = 0;
    current.sread(st.ident, b.bstart, b.blen, rows ? b.bstart2 : 0, rows ? b.blen2 : 0, b.buffer, 4,
                  status);
    if (status != 0) {
        // The buffer no longer holds the block its bounds describe.
        st.state = 1;
        return fail(status);
    }
    st.state = 2;
    // The block was loaded starting at c, so the requested value is its first.
    value = b.buffer[0];
    return 0;
}

int writeat(int s, std::int32_t c, std::int32_t r, bool rows, std::int32_t v) {
    stream& st = xaif1c[s - 1];
    block& b = blocks[s - 1];
    bool outside = !(c >= b.bstart && static_cast<std::int64_t>(c) < static_cast<std::int64_t>(b.bstart) + b.blen);
    if (rows) outside = outside || !(r >= b.bstart2 && static_cast<std::int64_t>(r) < static_cast<std::int64_t>(b.bstart2) + b.blen2);
    // The old block must be stored first, because startwrite overwrites both the bounds and the
    // buffer.
    if (int status = flushif(s, outside, rows)) return status;
    // True after opening as well as after a flush. A channel that happens to lie within the bounds
    // set by opnspw still gets its block loaded before the first value goes in.
    if (st.state == 1) {
        if (int status = startwrite(s, c, r, rows)) return status;
    }
    b.buffer[c - b.bstart] = v;
    note(b, v);
    // Set only once the value is in the buffer; from here on a flush or clsspw has something to
    // store.
    st.state = 2;
    return 0;
}

}  // namespace

// Hands out the live table, so a changed entry takes effect from the next call on all streams,
// open ones included.
storeops& ops() { return current; }
void resetops() { current = storeown; }

// Packs id1 into the low and id2 into the high 16 bits: 5 and 2 give 0x00020005. The cast to 16
// bits first keeps the sign bits of a negative id1 out of id2's half. Higher bits are lost, so
// 70000 becomes 4464.
sid mkpair(std::int32_t id1, std::int32_t id2) {
    std::uint32_t lo = static_cast<std::uint16_t>(id1);
    std::uint32_t hi = static_cast<std::uint16_t>(id2);
    return static_cast<sid>((hi << 16) | lo);
}

// Each half is read as signed, so a low half of 0xffff comes back as -1. The round trip is exact
// for values from -32768 to 32767.
void splitpair(sid pair, std::int32_t& id1, std::int32_t& id2) {
    std::uint32_t u = static_cast<std::uint32_t>(pair);
    id1 = static_cast<std::int16_t>(u & 0xffffu);
    id2 = static_cast<std::int16_t>(u >> 16);
}

// No range check here: s must be 1 to nstreams.
const stream& streamof(int s) { return xaif1c[s - 1]; }
const block& blockof(int s) { return blocks[s - 1]; }

// Forgets all streams without calling the store; values still waiting in a write block are
// dropped.
void resetstreams() {
    for (auto& st : xaif1c) st = stream{};
    for (auto& b : blocks) b = block{};
}

float xaif1() { return 0.0f; }
float xaif11() { return 0.0f; }

// Opens for reading. The extremes recorded in the store go into the block's minval and maxval,
// where infsp finds them.
int opnspr(int s, std::int32_t id1, std::int32_t id2) {
    if (int status = checks(s, true)) return status;
    stream& st = xaif1c[s - 1];
    block& b = blocks[s - 1];
    st.ident = mkpair(id1, id2);
    sshape shape;
    int status = 0;
    current.sinq(st.ident, shape, status);
    if (status != 0) return fail(status);
    st.first1 = shape.first1;
    st.count1 = shape.count1;
    st.first2 = shape.first2;
    st.count2 = shape.count2;
    st.dtype = shape.dtype;
    current.srmax(st.ident, b.minval, b.maxval, status);
    if (status != 0) return fail(status);
    // Set last, so that a failure above leaves the stream closed and open to another attempt.
    st.state = 1;
    return 0;
}

// Stores nothing and accepts any number, open or not. A write stream needs clsspw instead, which
// stores the held block.
int clsspr(int s) {
    if (goodstream(s)) xaif1c[s - 1].state = 0;
    return 0;
}

int igtchn(int s, std::int32_t channel, std::int32_t& value) {
    if (int status = checks(s, false)) return status;
    const stream& st = xaif1c[s - 1];
    // A channel outside the spectrum gives notopn as a plain return value. It does not go through
    // fail, so exstop is not called and value keeps what it had.
    if (!inside(channel, st.first1, st.count1)) return notopn;
    return readat(s, channel, 0, false, value);
}

// Reads straight into the caller's array, which needs room for count values, and leaves the
// stream's block and state as they were. Both ends must lie inside the spectrum; a range reaching
// beyond it is refused whole, not shortened.
int igtrng(int s, std::int32_t first, std::int32_t count, std::int32_t* values) {
    if (int status = checks(s, false)) return status;
    if (count <= 0) return 0;
    const stream& st = xaif1c[s - 1];
    const std::int64_t last = static_cast<std::int64_t>(first) + count - 1;
    if (!inside(first, st.first1, st.count1) || !inside(last, st.first1, st.count1)) return notopn;
    int status = 0;
    current.sread(st.ident, first, count, 0, 0, values, 4, status);
    if (status != 0) return fail(status);
    return 0;
}

// On a read stream the extremes are those the store had at opening; on a write stream they are the
// running ones kept by note.
int infsp(int s, std::int32_t& first, std::int32_t& count, std::int32_t& smallest,
          std::int32_t& largest, std::int32_t& first2, std::int32_t& count2) {
    if (int status = checks(s, false)) return status;
    const stream& st = xaif1c[s - 1];
    const block& b = blocks[s - 1];
    first = st.first1;
    count = st.count1;
    smallest = b.minval;
    largest = b.maxval;
    first2 = 0;
    count2 = 0;
    if (st.count2 > 0) {
        first2 = st.first2;
        count2 = st.count2;
    }
    return 0;
}

int presp(int s, float& value) {
    if (int status = checks(s, false)) return status;
    value = static_cast<float>(xaif1c[s - 1].dtype);
    return 0;
}

int newsp2(std::int32_t& id1, std::int32_t& id2, std::int32_t first, std::int32_t count,
           std::int32_t first2, std::int32_t count2, std::int32_t dtype, const char* name,
           int namelen) {
    sid pair = mkpair(id1, id2);
    sshape shape{first, count, first2, count2, dtype};
    int status = 0;
    current.sdef(pair, shape, name, namelen, status);
    // The identifiers are handed back before the status is looked at, so the caller's variables
    // may change even when the definition fails.
    splitpair(pair, id1, id2);
    if (status != 0) return fail(status);
    return 0;
}

int newsp(std::int32_t& id1, std::int32_t& id2, std::int32_t first, std::int32_t count,
          std::int32_t dtype, const char* name, int namelen) {
    // A second count of 0 marks the spectrum as one-dimensional.
    return newsp2(id1, id2, first, count, 0, 0, dtype, name, namelen);
}

int opnspw(int s, std::int32_t id1, std::int32_t id2) {
    if (int status = checks(s, true)) return status;
    stream& st = xaif1c[s - 1];
    block& b = blocks[s - 1];
    sid ident = mkpair(id1, id2);
    // The shape comes from the store, as for reading.
    sshape shape;
    int status = 0;
    current.sinq(ident, shape, status);
    if (status != 0) return fail(status);
    st.ident = ident;
    st.first1 = shape.first1;
    st.count1 = shape.count1;
    st.first2 = shape.first2;
    st.count2 = shape.count2;
    st.dtype = shape.dtype;
    // Starting from 0 means the recorded range always includes 0: writing 5 and 9 ends with 0 and
    // 9.
    b.minval = 0;
    b.maxval = 0;
    b.bstart = st.first1;
    b.blen = std::min(blockmax, std::max(st.count1, 0));
    b.bstart2 = st.first2;
    // clsspw passes this length to the store as it stands. Writes by channel alone never set it,
    // so it has to be 0 already for a one-dimensional spectrum.
    b.blen2 = st.count2 != 0 ? 1 : 0;
    std::fill(std::begin(b.buffer), std::end(b.buffer), 0);
    st.state = 1;
    return 0;
}

int iptchn(int s, std::int32_t channel, std::int32_t value) {
    if (int status = checks(s, false)) return status;
    const stream& st = xaif1c[s - 1];
    if (!inside(channel, st.first1, st.count1)) return notopn;
    return writeat(s, channel, 0, false, value);
}

// Stores the last block, then the extremes. A bad number or a closed stream gives 0 without
// touching the store, so closing twice does no harm.
int clsspw(int s) {
    if (!goodstream(s)) return 0;
    stream& st = xaif1c[s - 1];
    block& b = blocks[s - 1];
    if (st.state == 0) return 0;
    int status = 0;
    if (st.state == 2) {
        current.swrite(st.ident, b.bstart, b.blen, b.bstart2, b.blen2, b.buffer, 4, status);
        // The stream stays open in state 2, with the block still held.
        if (status != 0) return fail(status);
    }
    // The status of recording the extremes is dropped on purpose of control flow: the stream
    // closes and 0 is returned either way.
    int ignored = 0;
    current.swmax(st.ident, b.minval, b.maxval, ignored);
    st.state = 0;
    return 0;
}

int igtpnt(int s, std::int32_t channel, std::int32_t index, std::int32_t& value) {
    if (int status = checks(s, false)) return status;
    const stream& st = xaif1c[s - 1];
    // A one-dimensional spectrum has a second count of 0, so any index is refused here.
    if (!inside(channel, st.first1, st.count1) || !inside(index, st.first2, st.count2))
        return notopn;
    return readat(s, channel, index, true, value);
}

// Fill one index completely before going to the next: a block belongs to one index, and each
// change of index costs a store write and a read.
int iptpnt(int s, std::int32_t channel, std::int32_t index, std::int32_t value) {
    if (int status = checks(s, false)) return status;
    const stream& st = xaif1c[s - 1];
    if (!inside(channel, st.first1, st.count1) || !inside(index, st.first2, st.count2))
        return notopn;
    return writeat(s, channel, index, true, value);
}

// ---- descriptor family ----

int xaif2() { return 0; }
int xaif22() { return 0; }

namespace {
constexpr int caltextcap = cal_cap;
constexpr int labellen = label_cap;
}  // namespace

// The descriptor functions from here on return the store's status and never call exstop, so the
// caller must check it. The identifiers change only when the name was found.
int getid(std::int32_t& id1, std::int32_t& id2, const char* name, int namelen) {
    sid pair = mkpair(id1, id2);
    int status = 0;
    ::sname(pair, name, namelen, status);
    if (status == 0) splitpair(pair, id1, id2);
    return status;
}

int putid(std::int32_t id1, std::int32_t id2, const char* text, int textlen) {
    int status = 0;
    ::siden(mkpair(id1, id2), text, textlen, status);
    return status;
}

int gettit(std::int32_t id1, std::int32_t id2, char* title, int& titlelen) {
    int status = 0;
    ::srtit(mkpair(id1, id2), title, titlelen, status);
    return status;
}

int puttit(std::int32_t id1, std::int32_t id2, const char* title, int titlelen) {
    int status = 0;
    ::swtit(mkpair(id1, id2), title, titlelen, status);
    return status;
}

int gethdr(std::int32_t id1, std::int32_t id2, char* label, int labelcap) {
    // The whole field is blanked first, so the part beyond labellen, which the store is not asked
    // to fill, is blank.
    if (labelcap > 0) std::memset(label, ' ', static_cast<std::size_t>(labelcap));
    int len = std::min(labellen, std::max(labelcap, 0));
    int status = 0;
    ::srlab(mkpair(id1, id2), label, len, status);
    return status;
}

// Defines an entry whose shape is all zeros, carrying only the label. A label longer than labellen
// is cut and a negative length counts as 0. As in newsp2, the identifiers are handed back even on
// failure.
int puthdr(std::int32_t& id1, std::int32_t& id2, const char* label, int labellen_) {
    sid pair = mkpair(id1, id2);
    sshape shape{0, 0, 0, 0, 0};
    int status = 0;
    ::sdef(pair, shape, label, std::min(labellen, std::max(labellen_, 0)), status);
    splitpair(pair, id1, id2);
    return status;
}

namespace {

int decode(const char* text, int len, char* kind, int kindcap, char* unit, int unitcap,
           int& nterms, float* cal) {
    int status = 0;
    ::sdcal(text, len, kind, kindcap, unit, unitcap, nterms, cal, status);
    return status;
}

int encode(char* text, int& len, const char* kind, int kindlen, const char* unit, int unitlen,
           int nterms, const float* cal) {
    int status = 0;
    ::secal(text, len, kind, kindlen, unit, unitlen, nterms, cal, status);
    return status;
}

}  // namespace

// Fetches the calibration as text, then decodes it; len goes in as the buffer's capacity and comes
// out as the text's length. If the fetch fails, none of the caller's outputs has been touched.
int getcal(std::int32_t id1, std::int32_t id2, char* kind, int kindcap, char* unit, int unitcap,
           int& nterms, float* cal) {
    char text[caltextcap];
    int len = caltextcap;
    int status = 0;
    ::srcal(mkpair(id1, id2), text, len, status);
    if (status != 0) return status;
    return decode(text, len, kind, kindcap, unit, unitcap, nterms, cal);
}

int putcal(std::int32_t id1, std::int32_t id2, const char* kind, int kindlen, const char* unit,
           int unitlen, int nterms, const float* cal) {
    char text[caltextcap];
    int len = caltextcap;
    // Encoding comes first, so a calibration that cannot be encoded leaves the stored one as it
    // was.
    int status = encode(text, len, kind, kindlen, unit, unitlen, nterms, cal);
    if (status != 0) return status;
    ::swcal(mkpair(id1, id2), text, len, status);
    return status;
}

// Works as getcal does, for the calibration stored under number.
int getcaln(std::int32_t id1, std::int32_t id2, int number, char* kind, int kindcap, char* unit,
            int unitcap, int& nterms, float* cal) {
    char text[caltextcap];
    int len = caltextcap;
    int status = 0;
    ::srcaln(mkpair(id1, id2), number, text, len, status);
    if (status != 0) return status;
    return decode(text, len, kind, kindcap, unit, unitcap, nterms, cal);
}

int putcaln(std::int32_t id1, std::int32_t id2, int number, const char* kind, int kindlen,
            const char* unit, int unitlen, int nterms, const float* cal) {
    char text[caltextcap];
    int len = caltextcap;
    int status = encode(text, len, kind, kindlen, unit, unitlen, nterms, cal);
    if (status != 0) return status;
    ::swcaln(mkpair(id1, id2), number, text, len, status);
    return status;
}

}  // namespace xaif
