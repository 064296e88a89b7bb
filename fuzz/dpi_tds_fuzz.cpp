// The TDS 7 probe and dissector on hostile input: PRELOGIN, LOGIN7, batches, RPC requests and
// token streams in pieces, with gaps and flow ends.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("tds7")
