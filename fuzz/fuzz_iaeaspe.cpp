// Fuzz target: the text $-section SPE reader on any bytes; what it accepts,
// written back by the SPE writer, reads back the same.
#include "fuzzformats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzformat(data, size, dfmt::read_spe, dfmt::write_spe);
    return 0;
}
