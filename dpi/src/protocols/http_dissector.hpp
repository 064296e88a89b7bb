// The HTTP dissector's entry points (dpi/src/protocols/http_dissector.cpp).
#pragma once

#include <dpi/protocol.hpp>

#include <cstddef>

namespace dpi::http {

// Attribute flags: the attribute belongs to the client's direction whatever the piece's.
inline constexpr unsigned kClientSide = QMDPI_AFLAG_OWN_DIR | QMDPI_AFLAG_DIR_HINT;
// Decoded (gzip, deflate) bytes reported per message at most; the rest is not inflated.
inline constexpr size_t kMaxDecodedBody = 64u << 20;

extern const size_t stateSize;
void init(void* state);
DissectStatus dissect(void* state, const Packet& p, AttrSink& sink);
DissectStatus gap(void* state, bool fromClient, size_t missing, AttrSink& sink);
void finish(void* state, AttrSink& sink);
void release(void* state);

}  // namespace dpi::http
