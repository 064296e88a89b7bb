#include <dpi/qmdpi.h>
#include <dpi/catalogue.hpp>

#include <algorithm>
#include <cstring>

namespace dpi {
namespace catalogue_table {

constexpr int kBase = QMDPI_PROTO_BASE, kIp = QMDPI_PROTO_IP, kOverTcp = QMDPI_PROTO_TCP,
              kOverUdp = QMDPI_PROTO_UDP;

// Application protocols name the transport they usually run on as parent; RPC programs name RPC.
constexpr ProtocolEntry kProtocols[] = {
    {QMDPI_PROTO_BASE, "base", 0},   {3, "malformed", kBase},    {QMDPI_PROTO_UNKNOWN, "unknown", kBase},
    {5, "incomplete", kBase},        {6, "unclassified", kBase}, {9, "amqp", kOverTcp},
    {29, "dhcp", kOverUdp},          {32, "dns", kOverUdp},      {45, "ftp", kOverTcp},
    {67, "http", kOverTcp},          {75, "imap", kOverTcp},     {QMDPI_PROTO_IP, "ip", kBase},
    {QMDPI_PROTO_IP6, "ip6", kBase}, {90, "irc", kOverTcp},      {94, "jabber", kOverTcp},
    {100, "ldap", kOverTcp},         {110, "mapi", kOverTcp},    {118, "mount", 167},
    {126, "mysql", kOverTcp},        {131, "nfs", 167},          {147, "pop3", kOverTcp},
    {150, "postgres", kOverTcp},     {158, "radius", kOverUdp},  {167, "rpc", kOverTcp},
    {174, "rtcp", kOverUdp},         {175, "rtp", kOverUdp},     {182, "sip", kOverUdp},
    {185, "smb", kOverTcp},          {186, "smtp", kOverTcp},    {190, "snmp", kOverUdp},
    {198, "ssh", kOverTcp},          {199, "ssl", kOverTcp},     {QMDPI_PROTO_TCP, "tcp", kIp},
    {208, "tds", kOverTcp},          {213, "tns", kOverTcp},     {QMDPI_PROTO_UDP, "udp", kIp},
    {602, "diameter", kOverTcp},     {738, "smpp", kOverTcp},    {947, "tds7", 208},
    {2822, "modbus", kOverTcp},
};

// Sorted by (protocol, id); the test checks it.
constexpr AttrEntry kAttributes[] = {
    {0, QMDPI_ATTR_END_OF_MESSAGE, "end_of_message", QMDPI_DT_NONE, 0},
    // DNS: header fields, then per question and per answer record.
    {32, -15, "pktdata", QMDPI_DT_BINARY, 0},
    {32, 2, "qdcount", QMDPI_DT_UINT16, 0},
    {32, 3, "ancount", QMDPI_DT_UINT16, 0},
    {32, 4, "nscount", QMDPI_DT_UINT16, 0},
    {32, 5, "arcount", QMDPI_DT_UINT16, 0},
    {32, 6, "transaction_id", QMDPI_DT_UINT16, 0},
    {32, 7, "message_type", QMDPI_DT_UINT32, 0},
    {32, 8, "name", QMDPI_DT_STRING, 9},
    {32, 9, "host", QMDPI_DT_STRING, 0},
    {32, 10, "host_addr", QMDPI_DT_IPV4, 9},
    {32, 11, "host_addr6", QMDPI_DT_IPV6, 9},
    {32, 12, "reverse_addr", QMDPI_DT_IPV4, 581},
    {32, 13, "reverse_addr6", QMDPI_DT_IPV6, 581},
    {32, 14, "host_type", QMDPI_DT_UINT16, 9},
    {32, 15, "reply_code", QMDPI_DT_UINT32, 0},
    {32, 16, "response_time", QMDPI_DT_TIMEVAL, 0},
    {32, 17, "ttl", QMDPI_DT_UINT32, 9},
    {32, 18, "answer_class", QMDPI_DT_UINT16, 9},
    {32, 581, "query", QMDPI_DT_STRING, 0},
    {32, 584, "query_type", QMDPI_DT_UINT32, 581},
};

bool attrLess(const AttrEntry& a, int protocol, int id) {
    return a.protocol != protocol ? a.protocol < protocol : a.id < id;
}

}  // namespace catalogue_table

using catalogue_table::attrLess;
using catalogue_table::kAttributes;
using catalogue_table::kProtocols;

std::span<const ProtocolEntry> protocols() { return kProtocols; }
std::span<const AttrEntry> attributes() { return kAttributes; }

const ProtocolEntry* findProtocol(int id) {
    for (const auto& p : kProtocols)
        if (p.id == id) return &p;
    return nullptr;
}

const ProtocolEntry* findProtocol(const char* name) {
    if (!name) return nullptr;
    for (const auto& p : kProtocols)
        if (std::strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

const AttrEntry* findAttr(int protocol, int id) {
    for (int p : {protocol, 0}) {
        auto it = std::lower_bound(std::begin(kAttributes), std::end(kAttributes), 0,
                                   [&](const AttrEntry& a, int) { return attrLess(a, p, id); });
        if (it != std::end(kAttributes) && it->protocol == p && it->id == id) return it;
    }
    return nullptr;
}

const AttrEntry* findAttr(int protocol, const char* name) {
    if (!name) return nullptr;
    for (const auto& a : kAttributes)
        if ((a.protocol == protocol || a.protocol == 0) && std::strcmp(a.name, name) == 0) return &a;
    return nullptr;
}

int vocabularyTypeOf(int attributeType) {
    // Vocabulary codes: int32 5, uint32 6, uint64 8, float 9, string 13, datetime 15, blob 19.
    switch (attributeType) {
        case QMDPI_DT_UINT8:
        case QMDPI_DT_UINT16:
        case QMDPI_DT_UINT32:
            return 6;
        case QMDPI_DT_UINT64:
            return 8;
        case QMDPI_DT_TIMEVAL:
            return 15;
        case QMDPI_DT_CBINARY:
        case QMDPI_DT_BINARY:
            return 19;
        case 22:
            return 9;  // decimal text read as a float
        case QMDPI_DT_NONE:
            return 0;
        case 30:
        case 31:
            return 5;
        default:
            return 13;  // text, ours or formatted by the engine (addresses among them)
    }
}

}  // namespace dpi
