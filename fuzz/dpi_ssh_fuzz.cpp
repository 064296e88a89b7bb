// The SSH probe and dissector on hostile input: identification lines and clear packets in pieces.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("ssh")
