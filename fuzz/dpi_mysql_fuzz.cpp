// The MySQL probe and dissector on hostile input: logins, commands and answers in pieces.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("mysql")
