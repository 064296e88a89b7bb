// The Diameter probe and dissector on hostile input: messages and grouped AVPs in pieces.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("diameter")
