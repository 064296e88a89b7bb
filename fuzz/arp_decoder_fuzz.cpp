// The ARP plugin on ARP headers of outside input (what the frame decoder accepts).
#include "l3_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto proxy = l3fuzz::configuredProxy();
    if (size > 4096) return 0;
    l3fuzz::runFrame(*proxy, 0x0806, SESSION_TYPE_ARP, std::vector<uint8_t>(data, data + size));
    return 0;
}
