// The IMAP probe and dissector on hostile input: tagged commands, untagged responses and literals in pieces.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("imap")
