// The IGMP plugin on IGMP messages of outside input (queries, reports and
// their group records, with counts that may overrun the message).
#include "l3_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto proxy = l3fuzz::configuredProxy();
    if (size > 65000) return 0;
    l3fuzz::runFrame(*proxy, 0x0800, SESSION_TYPE_IP, l3fuzz::ipv4(2, data, size));
    return 0;
}
