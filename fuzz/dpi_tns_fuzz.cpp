// The TNS probe and dissector on hostile input: connect descriptors, data calls and answers in
// pieces.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("tns")
