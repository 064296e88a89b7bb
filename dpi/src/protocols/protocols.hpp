// Entry points of the protocol files, named in the registration table (registry.cpp).
#pragma once

#include <dpi/protocol.hpp>

namespace dpi::dns {
ProbeVerdict probe(const Packet& p);
extern const size_t stateSize;
void init(void* state);
DissectStatus dissect(void* state, const Packet& p, AttrSink& sink);
void release(void* state);
}  // namespace dpi::dns

namespace dpi::http {
ProbeVerdict probe(const Packet& p);
}

namespace dpi::tls {
ProbeVerdict probe(const Packet& p);
}
