// The IRC probe and dissector on hostile input: lines in pieces, gaps, flow ends.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("irc")
