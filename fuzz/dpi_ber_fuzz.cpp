// The shared BER reader on hostile bytes: every element walked to the nesting bound, its framing
// size read, integers and object identifiers decoded.
#include "../dpi/src/protocols/ber.hpp"

#include <cstddef>
#include <cstdint>

namespace {

unsigned walk(dpi::Reader r, int depth) {
    unsigned n = 0;
    dpi::ber::Element e;
    while (r.remaining()) {
        dpi::Reader header = r;
        n += dpi::ber::definiteSize(header) != 0;
        if (!dpi::ber::element(r, e, depth)) break;
        ++n;
        int64_t v;
        char text[64];
        size_t len;
        if (e.tag == 0x02) n += dpi::ber::integer(e.content, v);
        if (e.tag == 0x06) n += dpi::ber::oidText(e.content, text, sizeof text, len);
        if (e.constructed && depth < dpi::ber::kMaxDepth) n += walk(e.content, depth + 1);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    volatile unsigned n = walk(dpi::Reader(data, size), 0);
    (void)n;
    return 0;
}
