// The capture variant a program is linked with: each of the two variant
// libraries (sniffer_dpdk, sniffer_nodpdk) defines these once, so the
// program's link decides the answer.
#pragma once

namespace sniffer {

// Whether this program can capture through DPDK (true in marrowfin-rhel6).
bool haveDpdk();

}  // namespace sniffer
