// The BER tag-and-length reading shared by the LDAP and SNMP probes: short and long definite
// lengths of up to four bytes only.
#pragma once

#include <dpi/reader.hpp>

#include <cstdint>

namespace dpi::ber {

// Reads a tag and its length; false when the reader ran out or the length form is not one we take.
inline bool header(Reader& r, uint8_t& tag, uint32_t& length) {
    tag = r.u8();
    uint8_t first = r.u8();
    if (!r.ok()) return false;
    if (first < 0x80) {
        length = first;
        return true;
    }
    unsigned n = first & 0x7f;
    if (n == 0 || n > 4) {
        r.fail();
        return false;
    }
    length = 0;
    for (unsigned i = 0; i < n; ++i) length = length << 8 | r.u8();
    return r.ok();
}

}  // namespace dpi::ber
