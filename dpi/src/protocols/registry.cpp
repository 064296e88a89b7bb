// The registration table: one line per protocol, in probing order. No self-registration: a
// protocol the table does not name is not in the engine.
//
// Order: probes that check a structure (lengths that must add up, magic numbers) before those that
// match a few bytes of text, and the weak ones (DNS headers, RTP) last; a probe whose port hint
// matches is asked first, which only matters when two of them would say yes.
#include "http_dissector.hpp"
#include "protocols.hpp"

namespace dpi {
namespace registry_table {

constexpr unsigned kBoth = kTcp | kUdp;

#define MF_PROBE_ONLY(NS) NS::probe, 0, nullptr, nullptr, nullptr

const ProtocolDef kRegistered[] = {
    // id, name, transports, port hints, probe, dissector state size, init, dissect, release
    {198, "ssh", kTcp, {22, 0, 0, 0}, MF_PROBE_ONLY(ssh)},
    {29, "dhcp", kUdp, {67, 68, 0, 0}, MF_PROBE_ONLY(dhcp)},
    {158, "radius", kUdp, {1812, 1813, 1645, 1646}, MF_PROBE_ONLY(radius)},
    {602, "diameter", kTcp, {3868, 0, 0, 0}, MF_PROBE_ONLY(diameter)},
    {190, "snmp", kUdp, {161, 162, 0, 0}, MF_PROBE_ONLY(snmp)},
    {100, "ldap", kBoth, {389, 3268, 0, 0}, MF_PROBE_ONLY(ldap)},
    {131, "nfs", kBoth, {2049, 0, 0, 0}, MF_PROBE_ONLY(nfs)},
    {118, "mount", kBoth, {0, 0, 0, 0}, MF_PROBE_ONLY(mount)},
    {167, "rpc", kBoth, {111, 0, 0, 0}, MF_PROBE_ONLY(rpc)},
    {185, "smb", kTcp, {445, 139, 0, 0}, MF_PROBE_ONLY(smb)},
    {110, "mapi", kTcp, {0, 0, 0, 0}, MF_PROBE_ONLY(mapi)},
    {947, "tds7", kTcp, {1433, 0, 0, 0}, MF_PROBE_ONLY(tds7)},
    {208, "tds", kTcp, {5000, 4100, 0, 0}, MF_PROBE_ONLY(tds)},
    {213, "tns", kTcp, {1521, 1526, 0, 0}, MF_PROBE_ONLY(tns)},
    {150, "postgres", kTcp, {5432, 0, 0, 0}, MF_PROBE_ONLY(postgres)},
    {126, "mysql", kTcp, {3306, 0, 0, 0}, MF_PROBE_ONLY(mysql)},
    {9, "amqp", kTcp, {5672, 0, 0, 0}, MF_PROBE_ONLY(amqp)},
    {94, "jabber", kTcp, {5222, 5269, 0, 0}, MF_PROBE_ONLY(jabber)},
    {182, "sip", kBoth, {5060, 5061, 0, 0}, MF_PROBE_ONLY(sip)},
    {67,
     "http",
     kTcp,
     {80, 8080, 8000, 3128},
     http::probe,
     http::stateSize,
     http::init,
     http::dissect,
     http::release},
    {199, "ssl", kTcp, {443, 993, 995, 465}, MF_PROBE_ONLY(tls)},
    {186, "smtp", kTcp, {25, 587, 2525, 0}, MF_PROBE_ONLY(smtp)},
    {45, "ftp", kTcp, {21, 0, 0, 0}, MF_PROBE_ONLY(ftp)},
    {147, "pop3", kTcp, {110, 0, 0, 0}, MF_PROBE_ONLY(pop3)},
    {75, "imap", kTcp, {143, 0, 0, 0}, MF_PROBE_ONLY(imap)},
    {90, "irc", kTcp, {6667, 6668, 6669, 194}, MF_PROBE_ONLY(irc)},
    {738, "smpp", kTcp, {2775, 2776, 0, 0}, MF_PROBE_ONLY(smpp)},
    {2822, "modbus", kTcp, {502, 0, 0, 0}, MF_PROBE_ONLY(modbus)},
    {32,
     "dns",
     kBoth,
     {53, 5353, 5355, 0},
     dns::probe,
     dns::stateSize,
     dns::init,
     dns::dissect,
     dns::release},
    {174, "rtcp", kUdp, {0, 0, 0, 0}, MF_PROBE_ONLY(rtcp)},
    {175, "rtp", kUdp, {0, 0, 0, 0}, MF_PROBE_ONLY(rtp)},
    // new protocols above this line (scripts/new-protocol.sh)
};

#undef MF_PROBE_ONLY

}  // namespace registry_table

using registry_table::kRegistered;

std::span<const ProtocolDef> registeredProtocols() { return kRegistered; }

const ProtocolDef* findRegistered(int id) {
    for (const auto& d : kRegistered)
        if (d.id == id) return &d;
    return nullptr;
}

}  // namespace dpi
