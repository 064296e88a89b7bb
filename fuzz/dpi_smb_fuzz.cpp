// The SMB probe and dissector on hostile input: NetBIOS-framed SMB1 and SMB2/3 messages in
// pieces, compounds, gaps.
#include "dpi_fuzz.hpp"

MF_DPI_FUZZ_TARGET("smb")
