// The SNMP probe and dissector on hostile input: BER messages of every version in datagrams.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("snmp")
