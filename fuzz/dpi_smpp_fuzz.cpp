// The SMPP probe and dissector on hostile input: PDUs in pieces, gaps, flow ends.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("smpp")
