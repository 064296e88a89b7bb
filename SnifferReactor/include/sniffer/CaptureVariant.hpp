// The capture variant a program is linked with: each of the two variant
// libraries (sniffer_dpdk, sniffer_nodpdk) defines these once, so the
// program's link decides the answer.
#pragma once

namespace sniffer {

// Whether this program can capture through DPDK (true in marrowfin-rhel6).
bool haveDpdk();

// marrowfin only: dedicated capture refused with DpdkNotSupportedException
// (registered by that program before main; tests call it themselves).
void registerNoDpdkFactories();

}  // namespace sniffer
