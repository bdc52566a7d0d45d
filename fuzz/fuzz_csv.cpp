// Fuzz target: the comma-separated counts reader on any bytes.
#include "fuzzformats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzformat(data, size, dfmt::read_csv);
    return 0;
}
