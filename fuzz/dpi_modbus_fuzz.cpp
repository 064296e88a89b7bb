// The Modbus/TCP probe and dissector on hostile input: requests and responses in pieces, gaps.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("modbus")
