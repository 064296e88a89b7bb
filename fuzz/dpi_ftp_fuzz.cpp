// The FTP probe and dissector on hostile input: command and reply lines in pieces, with gaps.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("ftp")
