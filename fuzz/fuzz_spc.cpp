// Fuzz target: the spc reader on any bytes; every length and offset must be
// checked against the data before use.
#include "fuzzformats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzformat(data, size, dfmt::read_spc);
    return 0;
}
