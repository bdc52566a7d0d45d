// Spectrum access adapter of the peak search: the only way gaussfind reaches
// the experiment.
//
// Stream family (xaif1): up to three numbered streams (1..3) on spectra,
// read or written one channel at a time through a block buffer of 256
// channels per stream, so sequential access costs one store transfer per 256
// channels. Descriptor family (xaif2): single store operations by identifier.
//
// A spectrum identifier is held as two integers (id1, id2); the store sees
// the pair of their low 16-bit halves, id1's first (the low half).
//
// Every entry point returns its status, 0 for success. The stream family
// hands every failure (its own codes below, or a failing store operation) to
// exstop, except a channel outside the spectrum, which only returns notopn.
// The descriptor family returns the store's status and never calls exstop.
#pragma once

#include <cstdint>

#include "zelk.h"

namespace xaif {

inline constexpr int badstr = 1123072;  // stream number outside 1..3
inline constexpr int isopn = 1188608;   // stream already open
inline constexpr int notopn = 1254144;  // stream not open, or channel outside the spectrum

inline constexpr int nstreams = 3;
inline constexpr int blockmax = 256;

// The store operations the stream family uses. They point at the store's
// own; tests put observers or failing stand-ins here (an exstop put here may
// come back, and the entry point then returns the status it handed over).
struct storeops {
    void (*sinq)(sid, sshape&, int&);
    void (*srmax)(sid, std::int32_t&, std::int32_t&, int&);
    void (*sread)(sid, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t*,
                  std::int32_t, int&);
    void (*swrite)(sid, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const std::int32_t*,
                   std::int32_t, int&);
    void (*swmax)(sid, std::int32_t, std::int32_t, int&);
    void (*sdef)(sid&, const sshape&, const char*, int, int&);
    void (*exstop)(int);
};
storeops& ops();
// Puts the store's own operations back.
void resetops();

// The pair the store sees, and back (each half sign-extended).
sid mkpair(std::int32_t id1, std::int32_t id2);
void splitpair(sid pair, std::int32_t& id1, std::int32_t& id2);

// Stream table xaif1c: one entry per stream.
struct stream {
    int state = 0;  // 0 closed; 1 open, no block held; 2 block held
    std::int32_t first1 = 0, count1 = 0, first2 = 0, count2 = 0, dtype = 0;
    sid ident = 0;
};
// Block state of one stream.
struct block {
    std::int32_t bstart = 0, blen = 0, bstart2 = 0, blen2 = 0;
    std::int32_t minval = 0, maxval = 0;
    std::int32_t buffer[blockmax] = {};
};
// Read-only views of the shared state (for tests and diagnostics).
const stream& streamof(int s);
const block& blockof(int s);
// Closes every stream without writing and clears the state (tests).
void resetstreams();

// The family's own name and its spare entry point: they do nothing.
float xaif1();
float xaif11();

// Opens stream s for reading the spectrum (id1, id2): its shape and extremes.
int opnspr(int s, std::int32_t id1, std::int32_t id2);
// Closes a reading stream (a closed or bad stream number is no error).
int clsspr(int s);
// The count of one channel, through the stream's block.
int igtchn(int s, std::int32_t channel, std::int32_t& value);
// Channels first..first+count-1 (all inside the spectrum, else notopn) into
// values[0..count), in one store transfer; the block held stays as it was.
int igtrng(int s, std::int32_t first, std::int32_t count, std::int32_t* values);
// The open spectrum's shape, smallest and largest count (second dimension
// 0, 0 for a one-dimensional spectrum).
int infsp(int s, std::int32_t& first, std::int32_t& count, std::int32_t& smallest,
          std::int32_t& largest, std::int32_t& first2, std::int32_t& count2);
// The open spectrum's data type, as a real.
int presp(int s, float& value);
// Creates a one-dimensional spectrum name[0..namelen) of `count` channels
// from `first`; id1, id2 take its pair.
int newsp(std::int32_t& id1, std::int32_t& id2, std::int32_t first, std::int32_t count,
          std::int32_t dtype, const char* name, int namelen);
// The same with a second dimension of count2 rows from first2.
int newsp2(std::int32_t& id1, std::int32_t& id2, std::int32_t first, std::int32_t count,
           std::int32_t first2, std::int32_t count2, std::int32_t dtype, const char* name,
           int namelen);
// Opens stream s for writing the spectrum (id1, id2), its block all zero.
int opnspw(int s, std::int32_t id1, std::int32_t id2);
// Sets one channel's count in the block; a full block goes to the store.
int iptchn(int s, std::int32_t channel, std::int32_t value);
// Writes the block held and the extremes seen, and closes the stream.
int clsspw(int s);
// igtchn and iptchn for the point (channel, index) of a two-dimensional one.
int igtpnt(int s, std::int32_t channel, std::int32_t index, std::int32_t& value);
int iptpnt(int s, std::int32_t channel, std::int32_t index, std::int32_t value);

// Descriptor family.
int xaif2();
int xaif22();

// On success id1, id2 take the pair of the spectrum; else they keep theirs.
int getid(std::int32_t& id1, std::int32_t& id2, const char* name, int namelen);
// Sets the spectrum's identification text.
int putid(std::int32_t id1, std::int32_t id2, const char* text, int textlen);
// titlelen: in the capacity of title, out the title's length.
int gettit(std::int32_t id1, std::int32_t id2, char* title, int& titlelen);
// Sets the title to title[0..titlelen).
int puttit(std::int32_t id1, std::int32_t id2, const char* title, int titlelen);
// The label is 80 characters; labelcap is the caller's buffer (blanked whole
// first; at most 80 of it is offered to the store).
int gethdr(std::int32_t id1, std::int32_t id2, char* label, int labelcap);
// Creates a spectrum of an all-zero shape named by the label's first 80
// characters (fewer when labellen is smaller); id1, id2 take what the store
// left in the pair.
int puthdr(std::int32_t& id1, std::int32_t& id2, const char* label, int labellen);
// Calibration number 1 (getcaln: number `number`) decoded: kind and unit are
// blank-filled over their capacities; cal needs room for at least 20 reals.
int getcal(std::int32_t id1, std::int32_t id2, char* kind, int kindcap, char* unit, int unitcap,
           int& nterms, float* cal);
int getcaln(std::int32_t id1, std::int32_t id2, int number, char* kind, int kindcap, char* unit,
            int unitcap, int& nterms, float* cal);
// Encodes and stores calibration number 1 (putcaln: number `number`).
int putcal(std::int32_t id1, std::int32_t id2, const char* kind, int kindlen, const char* unit,
           int unitlen, int nterms, const float* cal);
int putcaln(std::int32_t id1, std::int32_t id2, int number, const char* kind, int kindlen,
            const char* unit, int unitlen, int nterms, const float* cal);

}  // namespace xaif
