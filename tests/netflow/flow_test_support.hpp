// Shared helpers of the collector tests: a typed vocabulary, big-endian
// datagram builders and readers of event values by term name.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace flowtest {

// A parsed configuration document, freed with the test.
struct XmlDoc {
    xmlDoc* doc;
    explicit XmlDoc(const std::string& text)
        : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "x", nullptr, 0)) {}
    ~XmlDoc() { xmlFreeDoc(doc); }
    xmlNode* first() const { return xmlDocGetRootElement(doc)->children; }
};

using ferrowind::Vocabulary;

inline Vocabulary::DataType typeOf(const std::string& id) {
    static const std::set<std::string> strings = {"flow.c-ip",
                                                  "flow.s-ip",
                                                  "netflow.nexthop-address",
                                                  "netflow.bgp-nexthop-address",
                                                  "netflow.exporterIPAddress",
                                                  "netflow.exporter-time",
                                                  "flow.event-name",
                                                  "flow.c-mac",
                                                  "flow.s-mac",
                                                  "netflow.elements",
                                                  "netflow.app-tag",
                                                  "http.uri",
                                                  "http.host",
                                                  "sflow.src-user",
                                                  "sflow.dest-user",
                                                  "netflow.postNATSourceIPAddress",
                                                  "netflow.postNATDestinationIPAddress",
                                                  "sflow.tunnel-name",
                                                  "sflow.vc-instance-name",
                                                  "sflow.mpls-ftn-desc",
                                                  "netflow.if-name",
                                                  "netflow.nbar-app-host",
                                                  "netflow.nbar-http-host-name",
                                                  "netflow.nbar-uri-stats",
                                                  "custom.addr",
                                                  "netflow.wlanSSID"};
    static const std::set<std::string> wide = {"flow.packets",
                                               "flow.bytes",
                                               "flow.cs-bytes",
                                               "netflow.bytes",
                                               "netflow.c-sysnum",
                                               "netflow.s-sysnum",
                                               "netflow.input-snmpidx",
                                               "netflow.output-snmpidx",
                                               "netflow.cs-bytes",
                                               "netflow.cs-packets",
                                               "netflow.flowStartMilliseconds",
                                               "netflow.flowEndMilliseconds",
                                               "flow.interface-speed",
                                               "flow.interface-input-octets",
                                               "flow.interface-output-octets",
                                               "sflow.total-mem",
                                               "sflow.free-mem",
                                               "sflow.vlanOctets"};
    if (id == "netflow.event" || id == "sflow.event") return Vocabulary::TYPE_OBJECT;
    if (id == "time.iso8601" || id == "time.end-time") return Vocabulary::TYPE_DATE_TIME;
    if (strings.count(id)) return Vocabulary::TYPE_STRING;
    if (wide.count(id)) return Vocabulary::TYPE_UINT64;
    return Vocabulary::TYPE_UINT32;
}

// A vocabulary holding the given terms, typed as the collector expects them.
inline Vocabulary makeVocabulary(std::initializer_list<const char*> extra = {}) {
    static const char* const base[] = {"netflow.event",
                                       "sflow.event",
                                       "time.iso8601",
                                       "time.end-time",
                                       "netflow.flow-start-rel-time",
                                       "netflow.flow-end-rel-time",
                                       "netflow.flowStartMilliseconds",
                                       "netflow.flowEndMilliseconds",
                                       "netflow.version",
                                       "netflow.flow-sequence",
                                       "netflow.exporterIPAddress",
                                       "netflow.engine-type",
                                       "netflow.engine-id",
                                       "netflow.exporter-time",
                                       "netflow.sys-uptime-msecs",
                                       "netflow.sampling-algorithm",
                                       "netflow.sampling-interval",
                                       "netflow.observationDomainId",
                                       "netflow.app-tag",
                                       "flow.c-ip",
                                       "flow.s-ip",
                                       "flow.c-port",
                                       "flow.s-port",
                                       "ip.protoid",
                                       "flow.packets",
                                       "flow.bytes",
                                       "flow.cs-bytes",
                                       "flow.time-taken",
                                       "flow.event-name",
                                       "netflow.c-sysnum",
                                       "netflow.s-sysnum",
                                       "netflow.input-snmpidx",
                                       "netflow.output-snmpidx",
                                       "netflow.bytes",
                                       "ip.tos",
                                       "netflow.tcp-flags",
                                       "netflow.src-mask",
                                       "netflow.dest-mask",
                                       "netflow.nexthop-address",
                                       "netflow.elements",
                                       "netflow.cs-bytes",
                                       "netflow.cs-packets",
                                       "flow.c-mac",
                                       "flow.s-mac",
                                       "netflow.if-name",
                                       "sflow.version",
                                       "sflow.flow-sequence",
                                       "sflow.sampling-rate",
                                       "sflow.sample-pool",
                                       "sflow.dropped-pkts",
                                       "sflow.header-protocol",
                                       "sflow.frame-length",
                                       "sflow.stripped-octets",
                                       "sflow.ethernet-packet-type",
                                       "ip.packet-len",
                                       "flow.vlan-id",
                                       "icmp.type",
                                       "icmp.code",
                                       "sflow.src-charset",
                                       "sflow.src-user",
                                       "sflow.dest-charset",
                                       "sflow.dest-user",
                                       "sflow.router-as-num",
                                       "sflow.peer-as-num",
                                       "sflow.dest-path-as-nums",
                                       "sflow.gateway-communities",
                                       "sflow.route-localpref",
                                       "flow.interface-index",
                                       "flow.interface-speed",
                                       "flow.interface-input-octets",
                                       "flow.interface-output-octets",
                                       "flow.interface-promiscuous",
                                       "sflow.dot3StatsAlignmentErrors",
                                       "sflow.dot3StatsSymbolErrors",
                                       "sflow.cpu_percent_5s",
                                       "sflow.total-mem",
                                       "sflow.free-mem"};
    Vocabulary v;
    for (const char* id : base) v.addTerm(Vocabulary::Term(id, typeOf(id)));
    for (const char* id : extra) v.addTerm(Vocabulary::Term(id, typeOf(id)));
    return v;
}

// Big-endian byte builder.
struct Bytes {
    std::vector<unsigned char> b;
    Bytes& u8(unsigned v) {
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    Bytes& u16(unsigned v) { return u8(v >> 8).u8(v); }
    Bytes& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
    Bytes& u64(std::uint64_t v) {
        return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
    }
    Bytes& raw(std::initializer_list<unsigned> bytes) {
        for (unsigned x : bytes) u8(x);
        return *this;
    }
    Bytes& raw(const Bytes& other) {
        b.insert(b.end(), other.b.begin(), other.b.end());
        return *this;
    }
    Bytes& zeros(std::size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Bytes& text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Sets the big-endian 16-bit value at `pos`.
    Bytes& put16(std::size_t pos, unsigned v) {
        b.at(pos) = static_cast<unsigned char>(v >> 8);
        b.at(pos + 1) = static_cast<unsigned char>(v);
        return *this;
    }
    std::size_t size() const { return b.size(); }
    const unsigned char* data() const { return b.data(); }
    std::uint32_t len() const { return static_cast<std::uint32_t>(b.size()); }
};

// Values of a term by name, in the order added; numbers and times as text.
inline std::vector<std::string> values(const Vocabulary& v, const ferrowind::EventPtr& e,
                                       const std::string& id) {
    std::vector<std::string> out;
    const auto range = e->equal_range(v.findTerm(id));
    for (auto it = range.first; it != range.second; ++it) {
        const auto& value = it->value;
        if (const auto* u = boost::get<unsigned int>(&value)) {
            out.push_back(std::to_string(*u));
        } else if (const auto* ul = boost::get<unsigned long>(&value)) {
            out.push_back(std::to_string(*ul));
        } else if (const auto* t = boost::get<boost::posix_time::ptime>(&value)) {
            out.push_back(boost::posix_time::to_iso_extended_string(*t));
        } else if (const auto* blob = boost::get<ferrowind::Event::BlobType>(&value)) {
            out.emplace_back(blob->get(), blob->size());
        } else {
            out.push_back("?");
        }
    }
    return out;
}

inline std::string value(const Vocabulary& v, const ferrowind::EventPtr& e, const std::string& id) {
    const auto all = values(v, e, id);
    return all.empty() ? std::string("<none>") : all.front();
}

inline boost::posix_time::ptime timeOf(const Vocabulary& v, const ferrowind::EventPtr& e,
                                       const std::string& id) {
    boost::posix_time::ptime t;
    e->getDateTime(v.findTerm(id), t);
    return t;
}

}  // namespace flowtest
