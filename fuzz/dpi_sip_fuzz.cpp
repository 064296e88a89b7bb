// The SIP and SDP parsers on hostile input (UDP datagrams and TCP streams).
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("sip")
