// The POP3 probe and dissector on hostile input: commands, status lines and retrieved messages in pieces.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("pop3")
