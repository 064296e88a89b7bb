// The PostgreSQL probe and dissector on hostile input: startup, authentication, queries and
// answers in pieces.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("postgres")
