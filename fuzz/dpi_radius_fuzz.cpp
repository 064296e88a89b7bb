// The RADIUS probe and dissector on hostile input: datagrams with attribute lists and vendor
// attributes.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("radius")
