// Fuzz target: the two XML readers (N42 and the handheld ResultDataFile) on
// any bytes; what the N42 reader accepts, written back by the N42 writer,
// reads back the same.
#include "fuzzformats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzformat(data, size, dfmt::read_n42, dfmt::write_n42);
    fuzzformat(data, size, dfmt::read_rcxml);
    return 0;
}
