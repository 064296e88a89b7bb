// HTTP: classified from the request line or the status line; no dissector yet.
#include "protocols.hpp"

#include <dpi/reader.hpp>

#include <cstring>

namespace dpi::http {

ProbeVerdict probe(const Packet& p) {
    static const char* const kStarts[] = {"GET ",   "POST ",    "HEAD ",  "PUT ",    "DELETE ",   "OPTIONS ",
                                          "PATCH ", "CONNECT ", "TRACE ", "HTTP/1.", "PROPFIND ", "MKCOL "};
    bool prefixOfOne = false;
    for (const char* s : kStarts) {
        size_t n = std::strlen(s);
        size_t k = p.size < n ? p.size : n;
        if (std::memcmp(p.data, s, k) != 0) continue;
        if (k == n) return ProbeVerdict::yes;
        prefixOfOne = true;
    }
    return prefixOfOne ? ProbeVerdict::more : ProbeVerdict::no;
}

}  // namespace dpi::http
