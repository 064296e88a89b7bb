// The RTCP probe and dissector on hostile input (UDP datagrams).
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("rtcp")
