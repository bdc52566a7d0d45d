// Report fields: every number a report prints goes through here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Integer right-aligned in w columns; w asterisks when it does not fit.
std::string ifield(std::int64_t v, int w);
// Fixed point, d decimals, right-aligned in w columns. Rounds the exact
// binary value to nearest (ties to even). A magnitude below 1 keeps its
// leading zero unless that makes the text exactly one column too wide; a
// value that rounds to zero has no minus sign; a value that does not fit
// (or is not a number) gives w asterisks.
std::string ffield(double v, int w, int d);

// A free-form integer list: each number is a blank and its digits; a new
// line begins before a number when the line holds characters and its length
// plus the number's digit count reaches 80. finish() ends the list with a
// line end (an empty list is one empty line).
class intlist {
public:
    explicit intlist(std::FILE* out = stdout) : out_(out) {}
    void add(std::int64_t v);
    void finish();

private:
    std::FILE* out_;
    int linelen_ = 0;
};
