// Shared helpers of the collector tests: a typed vocabulary, big-endian
// datagram builders and readers of event values by term name.
#pragma once

#include "dssl/support/tshark.hpp"

#include <ferrowind/Event.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <map>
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
                                       "netflow.icmp-type",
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

// Writes each payload as one UDP datagram from 127.0.0.1 to 127.0.0.1:port,
// in an Ethernet pcap file that tshark can dissect.
inline void writeUdpPcap(const std::string& path, const std::vector<std::string>& payloads,
                         std::uint16_t port) {
    auto le32 = [](Bytes& b, std::uint32_t v) { b.u8(v).u8(v >> 8).u8(v >> 16).u8(v >> 24); };
    Bytes file;
    le32(file, 0xa1b2c3d4);
    file.u8(2).u8(0).u8(4).u8(0);  // version 2.4, little-endian
    le32(file, 0);
    le32(file, 0);
    le32(file, 65535);
    le32(file, 1);  // Ethernet
    std::uint32_t second = 1700000000;
    for (const std::string& payload : payloads) {
        Bytes frame;
        frame.zeros(12).u16(0x0800);
        frame.raw({0x45, 0}).u16(static_cast<unsigned>(28 + payload.size())).u32(0).raw({64, 17}).u16(0);
        frame.raw({127, 0, 0, 1}).raw({127, 0, 0, 1});
        frame.u16(40000).u16(port).u16(static_cast<unsigned>(8 + payload.size())).u16(0).text(payload);
        le32(file, second++);
        le32(file, 0);
        le32(file, frame.len());
        le32(file, frame.len());
        file.raw(frame);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// One flow or counter record as tshark dissects it: its title ("Flow 1", "Raw
// packet header") and the first value tshark shows for each field of the
// record, of the set or sample around it and of the datagram header.
struct TsharkRecord {
    std::string title;
    std::map<std::string, std::string> fields;
};

namespace detail {
inline std::string prop(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return out;
}
// Fields of the node's subtree, the node included when it is named.
inline void collect(xmlNode* n, std::map<std::string, std::string>& out) {
    const std::string name = prop(n, "name");
    if (!name.empty()) out.emplace(name, prop(n, "show"));
    for (xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) collect(c, out);
}
}  // namespace detail

// Records of every frame of `pcap`, its UDP port decoded as `proto` ("cflow"
// or "sflow"), in frame and datagram order; templates are no records.
inline std::vector<TsharkRecord> tsharkRecords(const std::string& pcap, const std::string& proto,
                                               std::uint16_t port) {
    const std::string pdml =
        dssltest::tsharkRun(pcap, "-d udp.port==" + std::to_string(port) + "," + proto + " -T pdml");
    std::vector<TsharkRecord> out;
    XmlDoc doc(pdml);
    if (!doc.doc) return out;
    auto elements = [](xmlNode* parent) {
        std::vector<xmlNode*> v;
        for (xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) v.push_back(c);
        return v;
    };
    for (xmlNode* packet : elements(xmlDocGetRootElement(doc.doc))) {
        for (xmlNode* p : elements(packet)) {
            if (detail::prop(p, "name") != proto) continue;
            std::map<std::string, std::string> datagram;
            for (xmlNode* f : elements(p))
                if (!detail::prop(f, "name").empty()) detail::collect(f, datagram);
            for (xmlNode* set : elements(p)) {
                if (!detail::prop(set, "name").empty()) continue;
                std::map<std::string, std::string> around;
                for (xmlNode* f : elements(set))
                    if (!detail::prop(f, "name").empty()) detail::collect(f, around);
                for (xmlNode* record : elements(set)) {
                    if (!detail::prop(record, "name").empty()) continue;
                    TsharkRecord r{detail::prop(record, "show"), {}};
                    if (proto == "cflow" && r.title.rfind("Flow ", 0) != 0) continue;  // templates
                    detail::collect(record, r.fields);
                    r.fields.insert(around.begin(), around.end());
                    r.fields.insert(datagram.begin(), datagram.end());
                    out.push_back(std::move(r));
                }
            }
        }
    }
    return out;
}

// A tshark field and the term that carries the same value.
struct FieldTerm {
    enum Kind { Number, Text, Millis, EpochText };
    const char* field;
    const char* term;
    Kind kind;
};

inline const std::vector<FieldTerm>& tsharkTerms() {
    using K = FieldTerm;
    static const std::vector<FieldTerm> table = {
        // NetFlow v9 and IPFIX headers and records
        {"cflow.version", "netflow.version", K::Number},
        {"cflow.sequence", "netflow.flow-sequence", K::Number},
        {"cflow.source_id", "netflow.observationDomainId", K::Number},
        {"cflow.od_id", "netflow.observationDomainId", K::Number},
        {"cflow.sysuptime", "netflow.sys-uptime-msecs", K::Millis},
        {"cflow.unix_secs", "netflow.exporter-time", K::EpochText},
        {"cflow.exporttime", "netflow.exporter-time", K::EpochText},
        {"cflow.srcaddr", "flow.c-ip", K::Text},
        {"cflow.dstaddr", "flow.s-ip", K::Text},
        {"cflow.srcaddrv6", "flow.c-ip", K::Text},
        {"cflow.dstaddrv6", "flow.s-ip", K::Text},
        {"cflow.srcport", "flow.c-port", K::Number},
        {"cflow.dstport", "flow.s-port", K::Number},
        {"cflow.protocol", "ip.protoid", K::Number},
        {"cflow.tos", "ip.tos", K::Number},
        {"cflow.tcpflags", "netflow.tcp-flags", K::Number},
        {"cflow.inputint", "netflow.input-snmpidx", K::Number},
        {"cflow.outputint", "netflow.output-snmpidx", K::Number},
        {"cflow.direction", "flow.direction", K::Number},
        {"cflow.ip_version", "ip.version", K::Number},
        {"cflow.flow_end_reason", "flow.end-reason", K::Number},
        {"cflow.octets", "netflow.cs-bytes", K::Number},
        {"cflow.packets", "netflow.cs-packets", K::Number},
        {"cflow.mp_id", "netflow.meteringProcessId", K::Number},
        {"cflow.sampling_packet_interval", "netflow.samplingPacketInterval", K::Number},
        {"cflow.sampling_packet_space", "netflow.samplingPacketSpace", K::Number},
        {"cflow.selector_algorithm", "netflow.selectorAlgorithm", K::Number},
        {"cflow.if_name", "netflow.if-name", K::Text},
        {"cflow.sampler_id", "netflow.selectorId", K::Number},
        {"cflow.sampler_mode", "netflow.selectorAlgorithm", K::Number},
        {"cflow.sampler_random_interval", "netflow.samplingPacketInterval", K::Number},
        // sFlow datagram, samples and records
        {"sflow_245.version", "sflow.version", K::Number},
        {"sflow_245.sequence_number", "sflow.flow-sequence", K::Number},
        {"sflow_245.agent", "netflow.exporterIPAddress", K::Text},
        {"sflow_245.agent.v6", "netflow.exporterIPAddress", K::Text},
        {"sflow.flow_sample.sampling_rate", "sflow.sampling-rate", K::Number},
        {"sflow.flow_sample.sample_pool", "sflow.sample-pool", K::Number},
        {"sflow.flow_sample.dropped_packets", "sflow.dropped-pkts", K::Number},
        {"sflow.flow_sample.input_interface", "netflow.input-snmpidx", K::Number},
        {"sflow.flow_sample.output_interface", "netflow.output-snmpidx", K::Number},
        {"sflow_245.header_protocol", "sflow.header-protocol", K::Number},
        {"sflow_245.header.frame_length", "sflow.frame-length", K::Number},
        {"sflow_245.header.payload_stripped", "sflow.stripped-octets", K::Number},
        {"sflow_245.vlan.in", "netflow.src-vlan", K::Number},
        {"sflow_245.pri.in", "netflow.src-vlan_priority", K::Number},
        {"sflow_245.vlan.out", "netflow.dest-vlan", K::Number},
        {"sflow_245.pri.out", "netflow.dest-vlan_priority", K::Number},
        {"sflow_245.ifindex", "flow.interface-index", K::Number},
        {"sflow_245.ifspeed", "flow.interface-speed", K::Number},
        {"sflow_245.ifinoct", "flow.interface-input-octets", K::Number},
        {"sflow_245.ifoutoct", "flow.interface-output-octets", K::Number},
        {"sflow_245.vlan_id", "flow.vlan-id", K::Number},
        {"sflow_245.octets", "sflow.vlanOctets", K::Number},
        {"sflow_245.ucastPkts", "sflow.vlan-ucast-packets", K::Number},
        {"sflow_245.multicastPkts", "sflow.vlan-multicast-packets", K::Number},
        {"sflow_245.broadcastPkts", "sflow.vlan-broadcast-packets", K::Number},
        {"sflow_245.discards", "sflow.vlanDiscards", K::Number},
        // Token ring and 100BaseVG counters; tshark spells two of them otherwise
        {"sflow_245.dot5StatsLineErrors", "sflow.dot5StatsLineErrors", K::Number},
        {"sflow_245.dot5StatsBurstErrors", "sflow.dot5StatsBurstErrors", K::Number},
        {"sflow_245.dot5StatsACErrors", "sflow.dot5StatsACErrors", K::Number},
        {"sflow_245.dot5StatsAbortTransErrors", "sflow.dot5StatsAbortTransErrors", K::Number},
        {"sflow_245.dot5StatsInternalErrors", "sflow.dot5StatsInternalErrors", K::Number},
        {"sflow_245.dot5StatsLostFrameErrors", "sflow.dot5StatsLostFrameErrors", K::Number},
        {"sflow_245.dot5StatsReceiveCongestions", "sflow.dot5StatsReceiveCongestions", K::Number},
        {"sflow_245.dot5StatsFrameCopiedErrors", "sflow.dot5StatsFrameCopiedErrors", K::Number},
        {"sflow_245.dot5StatsTokenErrors", "sflow.dot5StatsTokenErrors", K::Number},
        {"sflow_245.dot5StatsSoftErrors", "sflow.dot5StatsSoftErrors", K::Number},
        {"sflow_245.dot5StatsHardErrors", "sflow.dot5StatsHardErrors", K::Number},
        {"sflow_245.dot5StatsSignalLoss", "sflow.dot5StatsSignalLoss", K::Number},
        {"sflow_245.dot5StatsTransmitBeacons", "sflow.dot5StatsTransmitBeacons", K::Number},
        {"sflow_245.dot5StatsRecoveries", "sflow.dot5StatsRecoverys", K::Number},
        {"sflow_245.dot5StatsLobeWires", "sflow.dot5StatsLobeWires", K::Number},
        {"sflow_245.dot5StatsRemoves", "sflow.dot5StatsRemoves", K::Number},
        {"sflow_245.dot5StatsSingles", "sflow.dot5StatsSingles", K::Number},
        {"sflow_245.dot5StatsFreqErrors", "sflow.dot5StatsFreqErrors", K::Number},
        {"sflow_245.dot12InHighPriorityFrames", "sflow.dot12InHighPriorityFrames", K::Number},
        {"sflow_245.dot12InHighPriorityOctets", "sflow.dot12InHighPriorityOctets", K::Number},
        {"sflow_245.dot12InNormPriorityFrames", "sflow.dot12InNormPriorityFrames", K::Number},
        {"sflow_245.dot12InNormPriorityOctets", "sflow.dot12InNormPriorityOctets", K::Number},
        {"sflow_245.dot12InIPMErrors", "sflow.dot12InIPMErrors", K::Number},
        {"sflow_245.dot12InOversizeFrameErrors", "sflow.dot12InOversizeFrameErrors", K::Number},
        {"sflow_245.dot12InDataErrors", "sflow.dot12InDataErrors", K::Number},
        {"sflow_245.dot12InNullAddressedFrames", "sflow.dot12InNullAddressedFrames", K::Number},
        {"sflow_245.dot12OutHighPriorityFrames", "sflow.dot12OutHighPriorityFrames", K::Number},
        {"sflow_245.dot12OutHighPriorityOctets", "sflow.dot12OutHighPriorityOctetss", K::Number},
        {"sflow_245.dot12TransitionIntoTrainings", "sflow.dot12TransitionIntoTrainings", K::Number},
        {"sflow_245.dot12HCInHighPriorityOctets", "sflow.dot12HCInHighPriorityOctets", K::Number},
        {"sflow_245.dot12HCInNormPriorityOctets", "sflow.dot12HCInNormPriorityOctets", K::Number},
        {"sflow_245.dot12HCOutHighPriorityOctets", "sflow.dot12HCOutHighPriorityOctets", K::Number},
        // The sampled frame, as tshark dissects the header bytes
        {"eth.src", "flow.c-mac", K::Text},
        {"eth.dst", "flow.s-mac", K::Text},
        {"vlan.id", "flow.vlan-id", K::Number},
        {"ip.dsfield", "ip.tos", K::Number},
        {"ip.len", "ip.packet-len", K::Number},
        {"ip.proto", "ip.protoid", K::Number},
        {"ip.src", "flow.c-ip", K::Text},
        {"ip.dst", "flow.s-ip", K::Text},
        {"ipv6.plen", "ip.packet-len", K::Number},
        {"ipv6.nxt", "ip.protoid", K::Number},
        {"ipv6.src", "flow.c-ip", K::Text},
        {"ipv6.dst", "flow.s-ip", K::Text},
        {"tcp.srcport", "flow.c-port", K::Number},
        {"tcp.dstport", "flow.s-port", K::Number},
        {"tcp.flags", "netflow.tcp-flags", K::Number},
        {"udp.srcport", "flow.c-port", K::Number},
        {"udp.dstport", "flow.s-port", K::Number},
        {"icmp.type", "icmp.type", K::Number},
        {"icmp.code", "icmp.code", K::Number},
    };
    return table;
}

// Every term the tshark comparison reads, for the vocabulary.
inline void addTsharkTerms(Vocabulary& v) {
    auto add = [&](const std::string& id) {
        if (v.findTerm(id) == Vocabulary::UNDEFINED_TERM_REF) v.addTerm(Vocabulary::Term(id, typeOf(id)));
    };
    for (const FieldTerm& ft : tsharkTerms()) add(ft.term);
}

// What comparing events with tshark's records found.
struct TsharkComparison {
    std::set<std::string> compared;       // terms compared at least once
    std::vector<std::string> mismatches;  // "title: field=tshark's term=ours"
};

// Compares every field tshark shows for the record with the event's term.
inline void compareWithTshark(const Vocabulary& v, const ferrowind::EventPtr& e, const TsharkRecord& r,
                              TsharkComparison& out) {
    for (const FieldTerm& ft : tsharkTerms()) {
        const auto it = r.fields.find(ft.field);
        if (it == r.fields.end()) continue;
        std::string expected = it->second;
        if (ft.kind == FieldTerm::Number) {
            expected = std::to_string(std::stoull(expected, nullptr, 0));
        } else if (ft.kind == FieldTerm::Millis) {
            expected = std::to_string(static_cast<unsigned long long>(std::stod(expected) * 1000 + 0.5));
        } else if (ft.kind == FieldTerm::EpochText) {
            expected = boost::posix_time::to_simple_string(
                boost::posix_time::from_time_t(static_cast<std::time_t>(std::stoll(expected))));
        }
        const std::string got = value(v, e, ft.term);
        out.compared.insert(ft.term);
        if (got != expected)
            out.mismatches.push_back(r.title + ": " + ft.field + "=" + expected + " " + ft.term + "=" + got);
    }
}

}  // namespace flowtest
