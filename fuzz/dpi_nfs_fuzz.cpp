// The ONC RPC probe and dissector, as the nfs flows see it, on hostile input: records in pieces,
// fragments, replies without calls, gaps.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("nfs")
