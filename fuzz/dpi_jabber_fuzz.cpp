// The XMPP probe and dissector on hostile input: XML streams in pieces, gaps, flow ends.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("jabber")
