// The DHCP probe and dissector on hostile input: BOOTP messages with options, overload and
// relay agent information.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("dhcp")
