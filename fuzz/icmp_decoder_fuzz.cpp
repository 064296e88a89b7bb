// The ICMP plugin on ICMP messages of outside input, over IPv4 and, with the
// first byte odd, as an IPv6 payload (extension headers walked by the IP plugin).
#include "l3_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto proxy = l3fuzz::configuredProxy();
    if (size < 1 || size > 65000) return 0;
    if (data[0] & 1) {
        std::vector<uint8_t> ip(40, 0);
        ip[0] = 0x60;
        ip[4] = static_cast<uint8_t>((size - 1) >> 8);
        ip[5] = static_cast<uint8_t>(size - 1);
        ip[6] = (data[0] & 2) ? 0 : 58;  // hop-by-hop first, or ICMPv6 directly
        ip.insert(ip.end(), data + 1, data + size);
        l3fuzz::runFrame(*proxy, 0x86DD, SESSION_TYPE_IP, ip);
    } else {
        l3fuzz::runFrame(*proxy, 0x0800, SESSION_TYPE_IP, l3fuzz::ipv4(1, data + 1, size - 1));
    }
    return 0;
}
