// The experiment: the spectrum store every program of the suite works on.
//
// One SQLite database file per experiment. Which file: the environment
// variable ZELK_EXPERIMENT, else experiment.db in the working directory.
//
// Naming key. The short historic names stay the API; they read as
//   s     store (every routine here starts with it)
//   r, w  read, write             (srtit: store-read-title)
//   tit   title                   cal   calibration (calnumbered: caln)
//   lab   label                   iden  identification text
//   inq   inquire (the shape)     def   define (a new spectrum)
//   del   delete                  max   the recorded extremes
//   expt  experiment (connect)    name  name lookup, and the closing call
//   batch a run of many spectra
//
// The routines are implemented in zelk.cpp (connection, transactions, names,
// definitions, counts) and zelktexts.cpp (texts, calibrations, extremes,
// serror, exstop), over the backend of store/backend.h.
//
// Conventions of every operation here:
//  - one thread at a time: the connection is the process's, and a program
//    with threads holds a lock around every call (zelk serve does), or reads
//    on each thread through a session of its own (store/session.h);
//  - the status argument is set to 0 on success and to a nonzero code on
//    failure, after which serror() gives a one-line text of what failed;
//  - input texts come as (pointer, length); nothing beyond `length` is read;
//  - output texts come as (pointer, length) with length in = capacity of the
//    buffer and length out = length of the text written; nothing is written
//    beyond the capacity;
//  - a spectrum identifier is a 32-bit value handed out by sname or sdef.
//
// Every change (sdel, sdef, swrite, swtit, swcal, swcaln, siden, swmax) opens
// a write transaction if none is open; the closing call sname(id, name, 0, st)
// commits it. A process that ends before its closing call leaves the
// experiment exactly as it was before its changes. Reads between two closing
// calls see one snapshot of the experiment. A process that changes what it
// looked up calls swbegin before the lookup: a snapshot cannot become a
// change once another process has committed one.
#pragma once

#include <cstdint>

#include "zstatus.h"

using sid = std::int32_t;

// The shape of a spectrum, in the order the store interface passes it.
struct sshape {
    std::int32_t first1 = 0;  // first channel
    std::int32_t count1 = 0;  // number of channels
    std::int32_t first2 = 0;  // first index of the second dimension
    std::int32_t count2 = 0;  // number of second-dimension indices; 0: one-dimensional
    std::int32_t dtype = 4;   // data type; 4: signed 32-bit counts
};

// Largest name, in bytes, and the largest number of counts a spectrum holds.
inline constexpr int zelk_name_max = 255;
inline constexpr std::int64_t zelk_counts_max = std::int64_t{1} << 26;
// Largest title, label, identification and calibration text the store keeps.
inline constexpr int zelk_text_max = 1024;

void sexpt(int& status);
// Tells the store that this run reads `spectra` spectra one after another,
// each in a snapshot of its own (a batch): the pages of the experiment's
// trees that each of them reads are then kept for the next. A hint only:
// what the reads give is the same, and a run that reads one spectrum does
// without it.
void sbatch(int spectra);
// Begins a change now: takes the experiment's write lock (waiting for another
// writer up to the busy timeout), so that the lookups a change rests on (the
// spectrum a replacement deletes) see the state it is made on. Called before
// those lookups; the closing call commits as usual. A server takes the lock
// in the same round trip as the next call, and that call reports a refusal.
void swbegin(int& status);
// length > 0: look the name up. length 0: the closing call; commits.
void sname(sid& id, const char* name, int length, int& status);
void sdel(sid id, int& status);
void sdef(sid& id, const sshape& shape, const char* name, int length, int& status);
void sinq(sid id, sshape& shape, int& status);
// counts[0] holds channel `first` of second-dimension index `first2`; rows of
// `count` channels follow one another. count2 0 is the one row of a
// one-dimensional spectrum.
void sread(sid id, std::int32_t first, std::int32_t count, std::int32_t first2, std::int32_t count2,
           std::int32_t* counts, std::int32_t type, int& status);
void swrite(sid id, std::int32_t first, std::int32_t count, std::int32_t first2, std::int32_t count2,
            const std::int32_t* counts, std::int32_t type, int& status);
void srtit(sid id, char* title, int& length, int& status);
void swtit(sid id, const char* title, int length, int& status);
// Calibration number 1; an uncalibrated spectrum gives status 0 and length 0.
void srcal(sid id, char* text, int& length, int& status);
void swcal(sid id, const char* text, int length, int& status);
void srcaln(sid id, int number, char* text, int& length, int& status);
void swcaln(sid id, int number, const char* text, int length, int& status);
void srlab(sid id, char* label, int& length, int& status);
void siden(sid id, const char* text, int length, int& status);
void srmax(sid id, std::int32_t& smallest, std::int32_t& largest, int& status);
void swmax(sid id, std::int32_t smallest, std::int32_t largest, int& status);
// Text of the last failure; length in = capacity (128 in the programs).
void serror(char* text, int& length);
// Prints the store's text for `status` on standard output and ends the
// process with status 8.
[[noreturn]] void exstop(int status);
