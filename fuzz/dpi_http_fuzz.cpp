// The HTTP probe and dissector on hostile input: requests and responses in pieces.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("http")
