// The SMTP probe and dissector on hostile input: commands, replies and MIME messages in pieces.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("smtp")
