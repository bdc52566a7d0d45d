// Fuzz target: the two readers of plain columns of counts (comma-separated,
// and blank-separated text) on any bytes.
#include "fuzzformats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzformat(data, size, dfmt::read_csv);
    fuzzformat(data, size, dfmt::read_text);
    return 0;
}
