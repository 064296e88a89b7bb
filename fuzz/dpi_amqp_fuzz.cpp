// The AMQP probe and dissector on hostile input: frames in pieces, gaps, flow ends.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("amqp")
