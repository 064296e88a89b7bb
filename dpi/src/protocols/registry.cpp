// The registration table: one line per protocol, in probing order. No self-registration: a
// protocol the table does not name is not in the engine.
#include "protocols.hpp"

namespace dpi {
namespace registry_table {

const ProtocolDef kRegistered[] = {
    // id, name, transports, port hints, probe, dissector state size, init, dissect, release
    {32,
     "dns",
     kTcp | kUdp,
     {53, 5353, 5355, 0},
     dns::probe,
     dns::stateSize,
     dns::init,
     dns::dissect,
     dns::release},
    {67, "http", kTcp, {80, 8080, 8000, 3128}, http::probe, 0, nullptr, nullptr, nullptr},
    {199, "ssl", kTcp, {443, 993, 995, 465}, tls::probe, 0, nullptr, nullptr, nullptr},
};

}  // namespace registry_table

using registry_table::kRegistered;

std::span<const ProtocolDef> registeredProtocols() { return kRegistered; }

const ProtocolDef* findRegistered(int id) {
    for (const auto& d : kRegistered)
        if (d.id == id) return &d;
    return nullptr;
}

}  // namespace dpi
