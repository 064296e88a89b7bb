// The LDAP probe and dissector on hostile input: BER messages over TCP and UDP, split, joined and
// cut by gaps, through the shared BER reader.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("ldap")
