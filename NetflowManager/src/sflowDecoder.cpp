#include "FlowWire.hpp"

#include <netflow/sflowDecoder.hpp>

#include <ferrowind/YajlGen.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <iterator>
#include <memory>

using ferrowind::Event;
using ferrowind::EventContainer;
using ferrowind::EventPtr;
using ferrowind::Vocabulary;
using netflow_wire::be16;
using netflow_wire::be32;
using netflow_wire::be64;

namespace sflow_detail {

// Reads XDR fields within one record; every read is checked against the
// record's declared length.
struct XdrCursor {
    const unsigned char* p;
    std::uint32_t n;
    std::uint32_t pos = 0;
    bool ok = true;

    std::uint32_t left() const { return n - pos; }
    std::uint32_t u32() {
        if (!ok || left() < 4) {
            ok = false;
            return 0;
        }
        const std::uint32_t v = be32(p + pos);
        pos += 4;
        return v;
    }
    // A 4-byte length, the bytes, padding to a multiple of 4.
    bool string(const unsigned char*& s, std::uint32_t& len) {
        len = u32();
        if (!ok || len > left()) return ok = false;
        s = p + pos;
        const std::uint32_t padded = len + ((4 - (len & 3)) & 3);
        pos += padded <= left() ? padded : left();
        return true;
    }
    // Address type 1 (4 bytes) or 2 (16 bytes).
    bool address(const unsigned char*& a, std::uint32_t& len) {
        const std::uint32_t type = u32();
        if (!ok) return false;
        len = type == 1 ? 4 : type == 2 ? 16 : 0;
        if (len == 0 || left() < len) return ok = false;
        a = p + pos;
        pos += len;
        return true;
    }
};

const char* const kEthernetCounterTerms[13] = {"sflow.dot3StatsAlignmentErrors",
                                               "sflow.dot3StatsFCSErrors",
                                               "sflow.dot3StatsSingleCollisionFrames",
                                               "sflow.dot3StatsMultipleCollisionFrames",
                                               "sflow.dot3StatsSQETestErrors",
                                               "sflow.dot3StatsDeferredTransmissions",
                                               "sflow.dot3StatsLateCollisions",
                                               "sflow.dot3StatsExcessiveCollisions",
                                               "sflow.dot3StatsInternalMacTransmitErrors",
                                               "sflow.dot3StatsCarrierSenseErrors",
                                               "sflow.dot3StatsFrameTooLongs",
                                               "sflow.dot3StatsInternalMacReceiveErrors",
                                               "sflow.dot3StatsSymbolErrors"};
const char* const kTokenRingCounterTerms[18] = {"sflow.dot5StatsLineErrors",
                                                "sflow.dot5StatsBurstErrors",
                                                "sflow.dot5StatsACErrors",
                                                "sflow.dot5StatsAbortTransErrors",
                                                "sflow.dot5StatsInternalErrors",
                                                "sflow.dot5StatsLostFrameErrors",
                                                "sflow.dot5StatsReceiveCongestions",
                                                "sflow.dot5StatsFrameCopiedErrors",
                                                "sflow.dot5StatsTokenErrors",
                                                "sflow.dot5StatsSoftErrors",
                                                "sflow.dot5StatsHardErrors",
                                                "sflow.dot5StatsSignalLoss",
                                                "sflow.dot5StatsTransmitBeacons",
                                                "sflow.dot5StatsRecoverys",
                                                "sflow.dot5StatsLobeWires",
                                                "sflow.dot5StatsRemoves",
                                                "sflow.dot5StatsSingles",
                                                "sflow.dot5StatsFreqErrors"};

// One counter field: offset, 64-bit or not, term.
struct CounterField {
    std::uint32_t offset;
    bool wide;
    const char* term;
};
const CounterField kInterfaceCounters[] = {
    {0, false, "flow.interface-index"},
    {4, false, "flow.interface-type"},
    {8, true, "flow.interface-speed"},
    {16, false, "flow.interface-direction"},
    {20, false, "flow.interface-status"},
    {24, true, "flow.interface-input-octets"},
    {32, false, "flow.interface-input-pkts"},
    {36, false, "flow.interface-input-multi-pkts"},
    {40, false, "flow.interface-input-broad-pkts"},
    {44, false, "flow.interface-input-discard-pkts"},
    {48, false, "flow.interface-input-errors"},
    {52, false, "flow.interface-input-unk-protos"},
    {56, true, "flow.interface-output-octets"},
    {64, false, "flow.interface-output-pkts"},
    {68, false, "flow.interface-output-multi-pkts"},
    {72, false, "flow.interface-output-broad-pkts"},
    {76, false, "flow.interface-output-discard-pkts"},
    {80, false, "flow.interface-output-errors"},
    {84, false, "flow.interface-promiscuous"},
};
const CounterField kVgCounters[] = {
    {0, false, "sflow.dot12InHighPriorityFrames"},
    {4, true, "sflow.dot12InHighPriorityOctets"},
    {12, false, "sflow.dot12InNormPriorityFrames"},
    {16, true, "sflow.dot12InNormPriorityOctets"},
    {24, false, "sflow.dot12InIPMErrors"},
    {28, false, "sflow.dot12InOversizeFrameErrors"},
    {32, false, "sflow.dot12InDataErrors"},
    {36, false, "sflow.dot12InNullAddressedFrames"},
    {40, false, "sflow.dot12OutHighPriorityFrames"},
    {44, true, "sflow.dot12OutHighPriorityOctetss"},
    {52, false, "sflow.dot12TransitionIntoTrainings"},
    {56, true, "sflow.dot12HCInHighPriorityOctets"},
    {64, true, "sflow.dot12HCInNormPriorityOctets"},
    {72, true, "sflow.dot12HCOutHighPriorityOctets"},
};
const CounterField kVlanCounters[] = {
    {0, false, "flow.vlan-id"},
    {4, true, "sflow.vlanOctets"},
    {12, false, "sflow.vlan-ucast-packets"},
    {16, false, "sflow.vlan-multicast-packets"},
    {20, false, "sflow.vlan-broadcast-packets"},
    {24, false, "sflow.vlanDiscards"},
};
const CounterField kProcessorCounters[] = {
    {0, false, "sflow.cpu_percent_5s"}, {4, false, "sflow.cpu_percent_1m"},
    {8, false, "sflow.cpu_percent_5m"}, {12, true, "sflow.total-mem"},
    {20, true, "sflow.free-mem"},
};

}  // namespace sflow_detail

using namespace sflow_detail;

// Every name of the records this decoder fills, with what it stores.
const StoredTerm kSflowTerms[] = {
    {"sflow.version", StoredKind::uint32},
    {"sflow.flow-sequence", StoredKind::uint32},
    {"netflow.exporterIPAddress", StoredKind::text},
    {"sflow.sampling-rate", StoredKind::uint32},
    {"sflow.sample-pool", StoredKind::uint32},
    {"sflow.dropped-pkts", StoredKind::uint32},
    {"netflow.input-snmpidx", StoredKind::uint64},
    {"netflow.output-snmpidx", StoredKind::uint64},
    {"flow.event-name", StoredKind::text},
    {"flow.bytes", StoredKind::uint64},
    {"flow.cs-bytes", StoredKind::uint64},
    {"sflow.header-protocol", StoredKind::uint32},
    {"sflow.frame-length", StoredKind::uint32},
    {"sflow.stripped-octets", StoredKind::uint32},
    {"flow.c-mac", StoredKind::text},
    {"flow.s-mac", StoredKind::text},
    {"sflow.ethernet-packet-type", StoredKind::uint32},
    {"ip.packet-len", StoredKind::uint32},
    {"ip.protoid", StoredKind::uint32},
    {"flow.c-ip", StoredKind::text},
    {"flow.s-ip", StoredKind::text},
    {"flow.c-port", StoredKind::uint32},
    {"flow.s-port", StoredKind::uint32},
    {"netflow.tcp-flags", StoredKind::uint32},
    {"ip.tos", StoredKind::uint32},
    {"netflow.src-vlan", StoredKind::uint32},
    {"netflow.src-vlan_priority", StoredKind::uint32},
    {"netflow.dest-vlan", StoredKind::uint32},
    {"netflow.dest-vlan_priority", StoredKind::uint32},
    {"netflow.nexthop-address", StoredKind::text},
    {"sflow.router-as-num", StoredKind::uint32},
    {"netflow.c-sysnum", StoredKind::uint64},
    {"sflow.peer-as-num", StoredKind::uint32},
    {"sflow.dest-path-as-nums", StoredKind::uint32},
    {"sflow.gateway-communities", StoredKind::uint32},
    {"sflow.route-localpref", StoredKind::uint32},
    {"sflow.src-charset", StoredKind::uint32},
    {"sflow.src-user", StoredKind::text},
    {"sflow.dest-charset", StoredKind::uint32},
    {"sflow.dest-user", StoredKind::text},
    {"flow.direction", StoredKind::uint32},
    {"http.uri", StoredKind::text},
    {"http.host", StoredKind::text},
    {"sflow.in-mpls-label", StoredKind::uint32},
    {"sflow.out-mpls-label", StoredKind::uint32},
    {"netflow.postNATSourceIPAddress", StoredKind::text},
    {"netflow.postNATDestinationIPAddress", StoredKind::text},
    {"sflow.tunnel-name", StoredKind::text},
    {"sflow.tunnel-id", StoredKind::uint32},
    {"sflow.tunnel-cos", StoredKind::uint32},
    {"sflow.vc-instance-name", StoredKind::text},
    {"sflow.vc-id", StoredKind::uint32},
    {"sflow.vc-label-cos", StoredKind::uint32},
    {"sflow.mpls-ftn-desc", StoredKind::text},
    {"sflow.mpls-ftn-mask", StoredKind::uint32},
    {"sflow.mpls-fec-addr-prefix-length", StoredKind::uint32},
    {"sflow.vlan-tags", StoredKind::uint32},
    {"flow.vlan-id", StoredKind::uint32},
    {"icmp.type", StoredKind::uint32},
    {"icmp.code", StoredKind::uint32},
};

sFlowDecoder::sFlowDecoder(log4cplus::Logger logger) : DataDecoder(std::move(logger)) {}

std::vector<StoredTerm> sFlowDecoder::storedTerms() {
    std::vector<StoredTerm> out(std::begin(kSflowTerms), std::end(kSflowTerms));
    for (const char* name : kEthernetCounterTerms) out.push_back({name, StoredKind::uint32});
    for (const char* name : kTokenRingCounterTerms) out.push_back({name, StoredKind::uint32});
    const auto counters = [&out](const auto& table) {
        for (const CounterField& f : table)
            out.push_back({f.term, f.wide ? StoredKind::uint64 : StoredKind::uint32});
    };
    counters(kInterfaceCounters);
    counters(kVgCounters);
    counters(kVlanCounters);
    counters(kProcessorCounters);
    return out;
}

void sFlowDecoder::setConfig(const Vocabulary& vocabulary, xmlNode*) {
    m_refs.clear();
    m_event_type = vocabulary.findTerm("sflow.event");
    for (const StoredTerm& t : kSflowTerms) m_refs[t.term] = vocabulary.findTerm(t.term);
    for (const char* name : kEthernetCounterTerms) m_refs[name] = vocabulary.findTerm(name);
    for (const char* name : kTokenRingCounterTerms) m_refs[name] = vocabulary.findTerm(name);
    for (const CounterField& f : kInterfaceCounters) m_refs[f.term] = vocabulary.findTerm(f.term);
    for (const CounterField& f : kVgCounters) m_refs[f.term] = vocabulary.findTerm(f.term);
    for (const CounterField& f : kVlanCounters) m_refs[f.term] = vocabulary.findTerm(f.term);
    for (const CounterField& f : kProcessorCounters) m_refs[f.term] = vocabulary.findTerm(f.term);
}

Vocabulary::TermRef sFlowDecoder::ref(const char* name) const {
    const auto it = m_refs.find(name);
    return it == m_refs.end() ? Vocabulary::UNDEFINED_TERM_REF : it->second;
}

void sFlowDecoder::emitStats(ferrowind::YajlGen& gen) {
    ferrowind::YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit("name", "sFlow");
    gen.jsonEmit("processedRecords", static_cast<long long>(getNumberProcessedRecords()));
    ferrowind::YajlGen::validateStatus(gen.mapClose());
}

void sFlowDecoder::u32(Event& event, const char* term, std::uint32_t value) {
    event.insert(ref(term), static_cast<unsigned int>(value));
}
void sFlowDecoder::u64(Event& event, const char* term, std::uint64_t value) {
    event.insert(ref(term), static_cast<unsigned long>(value));
}
void sFlowDecoder::bytes(Event& event, const char* term, const unsigned char* p, std::uint32_t n) {
    event.insert(ref(term), Event::BlobParams(event.getAllocator(), reinterpret_cast<const char*>(p), n));
}
void sFlowDecoder::setEventValueIPAddress(Event& event, const char* term, const unsigned char* p,
                                          std::uint32_t n) {
    char text[INET6_ADDRSTRLEN];
    if (const std::size_t length = netflow_wire::formatAddress(p, n, text))
        event.insert(ref(term), Event::BlobParams(event.getAllocator(), text, length));
}
void sFlowDecoder::setEventValueMacAddress(Event& event, const char* term, const unsigned char* p) {
    const std::string text = netflow_wire::macText(p);
    event.insert(ref(term), Event::BlobParams(event.getAllocator(), text.data(), text.size()));
}

bool sFlowDecoder::generateEvents(const std::string&, const unsigned char* data, std::uint32_t length,
                                  EventContainer& events) {
    LOG4CPLUS_DEBUG(m_logger, "sFlowDecoder::generateEvents");
    if (length < 25) return false;
    const std::uint32_t version = be32(data);
    if (version != 5) {
        LOG4CPLUS_ERROR(m_logger, "sFlowDecoder::generateEvents Decoding sFlow version "
                                      << version << " is not supported yet.");
        return false;
    }
    const std::size_t before = events.size();
    generateEventsVersion5(data, length, events);
    // Every record that became an event counts.
    addProcessedRecords(events.size() - before);
    return events.size() > before;
}

bool sFlowDecoder::generateEventsVersion5(const unsigned char* data, std::uint32_t length,
                                          EventContainer& events) {
    DatagramContext ctx;
    const std::uint32_t type = be32(data + 4);
    std::uint32_t pos = 0;
    if (type == 1) {
        ctx.agent = netflow_wire::addressText(data + 8, 4);
        pos = 12;
    } else if (type == 2) {
        if (length < 24) return false;
        ctx.agent = netflow_wire::addressText(data + 8, 16);
        pos = 24;
    } else {
        LOG4CPLUS_ERROR(m_logger,
                        "sFlowDecoder::generateEventsVersion5 Malformed data -  ip Version is set to "
                            << type << " .Only support version values of 1 or 2");
        return false;
    }
    if (length - pos < 16 || length - pos - 16 < 8) {
        LOG4CPLUS_ERROR(m_logger,
                        "sFlowDecoder::generateEventsVersion5 Malformed data -  Data size received ("
                            << length << " bytes)  has only header data.");
        return false;
    }
    ctx.sequence = be32(data + pos + 4);
    const std::uint32_t samples = be32(data + pos + 12);
    pos += 16;
    for (std::uint32_t i = 0; i < samples && length - pos >= 8; ++i) {
        const std::uint32_t sampleType = be32(data + pos);
        const std::uint32_t sampleLength = be32(data + pos + 4);
        pos += 8;
        if (sampleLength > length - pos) break;
        const std::uint32_t enterprise = sampleType >> 12;
        const std::uint32_t format = sampleType & 0xfff;
        const unsigned char* body = data + pos;
        if (enterprise != 0) {
            LOG4CPLUS_ERROR(m_logger, "sFlowDecoder::generateEventsVersion5 Enterprise type "
                                          << enterprise << " is not supported yet.");
        } else if (format == 1 || format == 3) {
            decodeFlowSample(ctx, body, sampleLength, format == 3, events);
        } else if (format == 2 || format == 4) {
            decodeCounterSample(ctx, body, sampleLength, format == 4, events);
        } else {
            LOG4CPLUS_ERROR(m_logger, "sFlowDecoder::generateEventsVersion5 Format type "
                                          << format << " is not supported yet.");
        }
        pos += sampleLength;
        if (pos >= length) break;
    }
    return !events.empty();
}

void sFlowDecoder::decodeFlowSample(const DatagramContext& ctx, const unsigned char* body,
                                    std::uint32_t length, bool expanded, EventContainer& events) {
    const std::uint32_t headerSize = expanded ? 44 : 32;
    const char* const name =
        expanded ? "sFlowDecoder::decodeExpandedFlowSample" : "sFlowDecoder::decodeFlowSample";
    if (length < headerSize) {
        LOG4CPLUS_ERROR(m_logger, name << " Malformed data -  Data size received (" << length
                                       << " bytes)  is less than header size.");
        return;
    }
    if (length == headerSize) {
        LOG4CPLUS_ERROR(m_logger, name << " Malformed data - has only header data.");
        return;
    }
    FlowSampleHeader h;
    if (expanded) {
        h.samplingRate = be32(body + 12);
        h.samplePool = be32(body + 16);
        h.drops = be32(body + 20);
        h.input = be32(body + 28);
        h.output = be32(body + 36);
        h.records = be32(body + 40);
    } else {
        h.samplingRate = be32(body + 8);
        h.samplePool = be32(body + 12);
        h.drops = be32(body + 16);
        h.input = be32(body + 20);
        h.output = be32(body + 24);
        h.records = be32(body + 28);
    }
    decodeFlowRecords(ctx, h, body + headerSize, length - headerSize, events);
}

void sFlowDecoder::setEventValueFlowHeader(Event& event, const DatagramContext& ctx,
                                           const FlowSampleHeader& h) {
    u32(event, "sflow.version", ctx.version);
    u32(event, "sflow.flow-sequence", ctx.sequence);
    event.insert(ref("netflow.exporterIPAddress"),
                 Event::BlobParams(event.getAllocator(), ctx.agent.data(), ctx.agent.size()));
    u32(event, "sflow.sampling-rate", h.samplingRate);
    u32(event, "sflow.sample-pool", h.samplePool);
    u32(event, "sflow.dropped-pkts", h.drops);
    u64(event, "netflow.input-snmpidx", h.input);
    u64(event, "netflow.output-snmpidx", h.output);
}

void sFlowDecoder::setEventValueCounterHeader(Event& event, const DatagramContext& ctx) {
    u32(event, "sflow.version", ctx.version);
    u32(event, "sflow.flow-sequence", ctx.sequence);
    event.insert(ref("netflow.exporterIPAddress"),
                 Event::BlobParams(event.getAllocator(), ctx.agent.data(), ctx.agent.size()));
}

void sFlowDecoder::decodeFlowRecords(const DatagramContext& ctx, const FlowSampleHeader& header,
                                     const unsigned char* records, std::uint32_t remaining,
                                     EventContainer& events) {
    std::uint32_t pos = 0;
    for (std::uint32_t i = 0; i < header.records && remaining >= 8; ++i) {
        const std::uint32_t type = be32(records + pos);
        const std::uint32_t recordLength = be32(records + pos + 4);
        pos += 8;
        remaining -= 8;
        if (recordLength > remaining) {
            LOG4CPLUS_ERROR(m_logger, "sFlowDecoder::decodeFlowRecords Malformed data - partial data.");
            return;
        }
        const std::uint32_t enterprise = type >> 12;
        const std::uint32_t format = type & 0xfff;
        EventPtr handle;
        m_event_factory.create(handle, m_event_type);
        if (!handle) return;
        bool wellFormed = true;
        if (enterprise != 0) {
            LOG4CPLUS_WARN(m_logger, "sFlowDecoder::decodeFlowRecords Enterprise type "
                                         << enterprise << " is not supported yet.");
        } else if ((format >= 1 && format <= 4) || (format >= 1001 && format <= 1012)) {
            setEventValueFlowHeader(*handle, ctx, header);
            wellFormed = decodeFlowRecord(*handle, format, records + pos, recordLength);
        } else {
            LOG4CPLUS_WARN(m_logger, "sFlowDecoder::decodeFlowRecords Format type "
                                         << format << " is not supported yet.");
        }
        if (!wellFormed) return;
        if (!handle->empty()) events.push_back(std::move(handle));
        pos += recordLength;
        remaining -= recordLength;
        if (remaining == 0) return;
    }
}

bool sFlowDecoder::decodeFlowRecord(Event& e, std::uint32_t format, const unsigned char* body,
                                    std::uint32_t length) {
    XdrCursor c{body, length};
    auto named = [&](const char* eventName, std::uint64_t size) {
        e.setString(ref("flow.event-name"), eventName);
        u64(e, "flow.bytes", size);
        u64(e, "flow.cs-bytes", size);
    };
    const unsigned char* a = nullptr;
    std::uint32_t n = 0;
    switch (format) {
        case 1: {
            if (length < 16) return false;
            named("sFlowRawPacketHeader", length);
            const std::uint32_t protocol = be32(body);
            u32(e, "sflow.header-protocol", protocol);
            u32(e, "sflow.frame-length", be32(body + 4));
            u32(e, "sflow.stripped-octets", be32(body + 8));
            // The header bytes that follow, never past the record.
            const std::uint32_t headerBytes = std::min(be32(body + 12), length - 16);
            if (headerBytes == 0) return true;
            if (protocol == 1) {
                decodeEthernet(e, body + 16, headerBytes);
            } else if (protocol == 11) {
                decodeIPv4(e, body + 16, headerBytes);
            } else if (protocol == 12) {
                decodeIPv6(e, body + 16, headerBytes);
            } else {
                LOG4CPLUS_WARN(
                    m_logger,
                    "sFlowDecoder::decodeFlowRecords Raw Packet Header Unsupported protocol " << protocol);
            }
            return true;
        }
        case 2:
            if (length < 24) return false;
            named("sFlowEthernetFrame", 24);
            setEventValueMacAddress(e, "flow.c-mac", body + 4);
            setEventValueMacAddress(e, "flow.s-mac", body + 12);
            u32(e, "sflow.ethernet-packet-type", be32(body + 20));
            return true;
        case 3:
        case 4: {
            const bool v6 = format == 4;
            if (length < (v6 ? 56u : 32u)) return false;
            named(v6 ? "sFlowIPv6" : "sFlowIPv4", v6 ? 56 : 32);
            const std::uint32_t al = v6 ? 16 : 4;
            u32(e, "ip.packet-len", be32(body));
            u32(e, "ip.protoid", be32(body + 4));
            setEventValueIPAddress(e, "flow.c-ip", body + 8, al);
            setEventValueIPAddress(e, "flow.s-ip", body + 8 + al, al);
            const unsigned char* rest = body + 8 + 2 * al;
            u32(e, "flow.c-port", be32(rest));
            u32(e, "flow.s-port", be32(rest + 4));
            u32(e, "netflow.tcp-flags", be32(rest + 8));
            u32(e, "ip.tos", be32(rest + 12));
            return true;
        }
        case 1001:
            if (length < 16) return false;
            named("sFlowSwitchData", 16);
            u32(e, "netflow.src-vlan", be32(body));
            u32(e, "netflow.src-vlan_priority", be32(body + 4));
            u32(e, "netflow.dest-vlan", be32(body + 8));
            u32(e, "netflow.dest-vlan_priority", be32(body + 12));
            return true;
        case 1002:
            if (!c.address(a, n)) return false;
            named("sFlowRouterData", length);
            setEventValueIPAddress(e, "netflow.nexthop-address", a, n);
            return true;
        case 1003: {
            if (!c.address(a, n)) return false;
            const std::uint32_t router = c.u32(), source = c.u32(), peer = c.u32(), segments = c.u32();
            if (!c.ok) return false;
            named("sFlowGatewayData", length);
            setEventValueIPAddress(e, "netflow.nexthop-address", a, n);
            u32(e, "sflow.router-as-num", router);
            u64(e, "netflow.c-sysnum", source);
            u32(e, "sflow.peer-as-num", peer);
            for (std::uint32_t s = 0; s < segments; ++s) {
                c.u32();  // segment type
                const std::uint32_t count = c.u32();
                if (!c.ok || count == 0 || count > c.left() / 4) return false;
                for (std::uint32_t k = 0; k < count; ++k) u32(e, "sflow.dest-path-as-nums", c.u32());
            }
            const std::uint32_t communities = c.u32();
            if (!c.ok || communities == 0 || communities > c.left() / 4) return false;
            for (std::uint32_t k = 0; k < communities; ++k) u32(e, "sflow.gateway-communities", c.u32());
            const std::uint32_t localpref = c.u32();
            if (!c.ok) return false;
            u32(e, "sflow.route-localpref", localpref);
            return true;
        }
        case 1004: {
            const unsigned char *src = nullptr, *dst = nullptr;
            std::uint32_t srcLen = 0, dstLen = 0;
            const std::uint32_t srcCharset = c.u32();
            if (!c.string(src, srcLen)) return false;
            const std::uint32_t dstCharset = c.u32();
            if (!c.string(dst, dstLen)) return false;
            named("sFlowUserData", length);
            u32(e, "sflow.src-charset", srcCharset);
            bytes(e, "sflow.src-user", src, srcLen);
            u32(e, "sflow.dest-charset", dstCharset);
            bytes(e, "sflow.dest-user", dst, dstLen);
            return true;
        }
        case 1005: {
            const unsigned char *url = nullptr, *host = nullptr;
            std::uint32_t urlLen = 0, hostLen = 0;
            const std::uint32_t direction = c.u32();
            if (!c.string(url, urlLen) || !c.string(host, hostLen)) return false;
            named("sFlowUrlData", length);
            if (direction == 1) u32(e, "flow.direction", 0);
            if (direction == 2) u32(e, "flow.direction", 1);
            bytes(e, "http.uri", url, urlLen);
            bytes(e, "http.host", host, hostLen);
            return true;
        }
        case 1006: {
            if (!c.address(a, n)) return false;
            const std::uint32_t inCount = c.u32();
            if (!c.ok || inCount == 0 || inCount > c.left() / 4) return false;
            const std::uint32_t inPos = c.pos;
            c.pos += inCount * 4;
            const std::uint32_t outCount = c.u32();
            if (!c.ok || outCount == 0 || outCount > c.left() / 4) return false;
            named("sFlowMPLSData", length);
            setEventValueIPAddress(e, "netflow.nexthop-address", a, n);
            for (std::uint32_t k = 0; k < inCount; ++k)
                u32(e, "sflow.in-mpls-label", be32(body + inPos + 4 * k));
            for (std::uint32_t k = 0; k < outCount; ++k) u32(e, "sflow.out-mpls-label", c.u32());
            return true;
        }
        case 1007: {
            const unsigned char* b = nullptr;
            std::uint32_t bn = 0;
            if (!c.address(a, n) || !c.address(b, bn)) return false;
            named("sFlowNatData", length);
            setEventValueIPAddress(e, "netflow.postNATSourceIPAddress", a, n);
            setEventValueIPAddress(e, "netflow.postNATDestinationIPAddress", b, bn);
            return true;
        }
        case 1008:
        case 1009: {
            const bool tunnel = format == 1008;
            if (!c.string(a, n)) return false;
            const std::uint32_t id = c.u32(), cos = c.u32();
            if (!c.ok) return false;
            named(tunnel ? "sFlowMPLSTunnelData" : "sFlowMPLSVCData", length);
            bytes(e, tunnel ? "sflow.tunnel-name" : "sflow.vc-instance-name", a, n);
            u32(e, tunnel ? "sflow.tunnel-id" : "sflow.vc-id", id);
            u32(e, tunnel ? "sflow.tunnel-cos" : "sflow.vc-label-cos", cos);
            return true;
        }
        case 1010: {
            if (!c.string(a, n)) return false;
            const std::uint32_t mask = c.u32();
            if (!c.ok) return false;
            named("sFlowMPLSFecData", length);
            bytes(e, "sflow.mpls-ftn-desc", a, n);
            u32(e, "sflow.mpls-ftn-mask", mask);
            return true;
        }
        case 1011:
            if (length < 4) return false;
            named("sFlowMPLSVPData", length);
            u32(e, "sflow.mpls-fec-addr-prefix-length", be32(body));
            return true;
        case 1012: {
            const std::uint32_t count = c.u32();
            if (!c.ok || count == 0 || count > c.left() / 4) return false;
            named("sFlowVLANTunnelData", length);
            for (std::uint32_t k = 0; k < count; ++k) u32(e, "sflow.vlan-tags", c.u32());
            return true;
        }
        default:
            return true;
    }
}

void sFlowDecoder::decodeEthernet(Event& e, const unsigned char* p, std::uint32_t n) {
    if (n < 14) return;
    setEventValueMacAddress(e, "flow.c-mac", p + 6);
    setEventValueMacAddress(e, "flow.s-mac", p);
    std::uint32_t type = be16(p + 12);
    std::uint32_t payload = 14;
    if (type == 0x8100) {
        if (n <= 18) return;
        u32(e, "flow.vlan-id", be16(p + 14) & 0x0fff);
        type = be16(p + 16);
        payload = 18;
    }
    u32(e, "sflow.ethernet-packet-type", type);
    if (type == 0x0800) {
        decodeIPv4(e, p + payload, n - payload);
    } else if (type == 0x86DD) {
        decodeIPv6(e, p + payload, n - payload);
    } else {
        LOG4CPLUS_WARN(m_logger, "sFlowDecoder::decodeEthernet Decode for ethernet type "
                                     << type << " is not supported.");
    }
}

void sFlowDecoder::decodeTransport(Event& e, std::uint32_t protocol, const unsigned char* p,
                                   std::uint32_t n) {
    if (protocol == 6 && n >= 20) {
        u32(e, "flow.c-port", be16(p));
        u32(e, "flow.s-port", be16(p + 2));
        u32(e, "netflow.tcp-flags", p[13]);
    } else if (protocol == 17 && n >= 8) {
        u32(e, "flow.c-port", be16(p));
        u32(e, "flow.s-port", be16(p + 2));
    } else if (protocol == 1 && n >= 28) {
        u32(e, "icmp.type", p[0]);
        u32(e, "icmp.code", p[1]);
    }
}

void sFlowDecoder::decodeIPv4(Event& e, const unsigned char* p, std::uint32_t n) {
    if (n < 20) return;
    const std::uint32_t protocol = p[9];
    u32(e, "ip.protoid", protocol);
    u32(e, "ip.tos", p[1]);
    setEventValueIPAddress(e, "flow.c-ip", p + 12, 4);
    setEventValueIPAddress(e, "flow.s-ip", p + 16, 4);
    u32(e, "ip.packet-len", be16(p + 2));
    if (protocol != 6 && protocol != 17 && protocol != 1) {
        LOG4CPLUS_WARN(m_logger,
                       "sFlowDecoder::decodeIPv4 Decode for protocol " << protocol << " is not supported.");
        return;
    }
    // A later fragment's payload continues the datagram: no transport header.
    if ((be16(p + 6) & 0x1fff) != 0) return;
    const std::uint32_t ihl = (p[0] & 0x0f) * 4u;
    if (ihl < n) decodeTransport(e, protocol, p + ihl, n - ihl);
}

void sFlowDecoder::decodeIPv6(Event& e, const unsigned char* p, std::uint32_t n) {
    if (n < 40) return;
    const std::uint32_t next = p[6];
    u32(e, "ip.protoid", next);
    setEventValueIPAddress(e, "flow.c-ip", p + 8, 16);
    setEventValueIPAddress(e, "flow.s-ip", p + 24, 16);
    u32(e, "ip.packet-len", be16(p + 4));
    if (next != 6 && next != 17 && next != 1) {
        LOG4CPLUS_WARN(m_logger,
                       "sFlowDecoder::decodeIPv6 Decode for protocol " << next << " is not supported yet.");
        return;
    }
    decodeTransport(e, next, p + 40, n - 40);
}

void sFlowDecoder::decodeCounterSample(const DatagramContext& ctx, const unsigned char* body,
                                       std::uint32_t length, bool expanded, EventContainer& events) {
    const std::uint32_t headerSize = expanded ? 16 : 12;
    const char* const name =
        expanded ? "sFlowDecoder::decodeExpandedCounterSample" : "sFlowDecoder::decodeCounterSample";
    if (length < headerSize) {
        LOG4CPLUS_ERROR(m_logger, name << " Malformed data -  Data size received (" << length
                                       << " bytes)  is less than header size.");
        return;
    }
    if (length == headerSize) {
        LOG4CPLUS_ERROR(m_logger, name << " Malformed data - partial data.");
        return;
    }
    const std::uint32_t count = be32(body + headerSize - 4);
    decodeCounterRecords(ctx, body + headerSize, count, length - headerSize, events);
}

bool sFlowDecoder::decodeCounterRecords(const DatagramContext& ctx, const unsigned char* records,
                                        std::uint32_t count, std::uint32_t remaining,
                                        EventContainer& events) {
    const std::size_t before = events.size();
    std::uint32_t pos = 0;
    for (std::uint32_t i = 0; i < count && remaining >= 8; ++i) {
        const std::uint32_t type = be32(records + pos);
        const std::uint32_t recordLength = be32(records + pos + 4);
        pos += 8;
        remaining -= 8;
        if (recordLength > remaining) {
            LOG4CPLUS_ERROR(m_logger, "sFlowDecoder::decodeCounterRecords Malformed data - partial data.");
            break;
        }
        const std::uint32_t enterprise = type >> 12;
        const std::uint32_t format = type & 0xfff;
        const unsigned char* body = records + pos;
        if (enterprise != 0) {
            LOG4CPLUS_ERROR(m_logger, "sFlowDecoder::decodeCounterRecords Enterprise type "
                                          << enterprise << " is not supported yet.");
        } else if ((format >= 1 && format <= 5) || format == 1001) {
            static const std::uint32_t sizes[] = {0, 88, 52, 72, 80, 28};
            const std::uint32_t size = format == 1001 ? 28 : sizes[format];
            // The record must declare the whole layout: nothing is read past its length.
            if (recordLength < size) break;
            EventPtr handle;
            m_event_factory.create(handle, m_event_type);
            if (!handle) break;
            Event& e = *handle;
            setEventValueCounterHeader(e, ctx);
            auto fields = [&](const CounterField* table, std::size_t n) {
                for (std::size_t k = 0; k < n; ++k) {
                    if (table[k].wide) {
                        u64(e, table[k].term, be64(body + table[k].offset));
                    } else {
                        u32(e, table[k].term, be32(body + table[k].offset));
                    }
                }
            };
            const char* eventName = "";
            switch (format) {
                case 1:
                    eventName = "sFlowInterface";
                    fields(kInterfaceCounters, std::size(kInterfaceCounters));
                    break;
                case 2:
                    eventName = "sFlowEthernet";
                    for (std::uint32_t k = 0; k < 13; ++k)
                        u32(e, kEthernetCounterTerms[k], be32(body + 4 * k));
                    break;
                case 3:
                    eventName = "sFlowTokenRing";
                    for (std::uint32_t k = 0; k < 18; ++k)
                        u32(e, kTokenRingCounterTerms[k], be32(body + 4 * k));
                    break;
                case 4:
                    eventName = "sFlow100BaseVG";
                    fields(kVgCounters, std::size(kVgCounters));
                    break;
                case 5:
                    eventName = "sFlowVlan";
                    fields(kVlanCounters, std::size(kVlanCounters));
                    break;
                default:
                    eventName = "sFlowProcessor";
                    fields(kProcessorCounters, std::size(kProcessorCounters));
            }
            e.setString(ref("flow.event-name"), eventName);
            u64(e, "flow.bytes", size);
            u64(e, "flow.cs-bytes", size);
            events.push_back(std::move(handle));
        } else {
            LOG4CPLUS_ERROR(m_logger, "sFlowDecoder::decodeCounterRecords Format type "
                                          << format << " is not supported yet.");
        }
        pos += recordLength;
        remaining -= recordLength;
        if (remaining == 0) break;
    }
    return events.size() > before;
}

AsyncsFlowDecoder::AsyncsFlowDecoder(log4cplus::Logger logger, std::uint32_t queue_size)
    : sFlowDecoder(std::move(logger)),
      m_queue(queue_size, std::chrono::microseconds(300), std::chrono::microseconds(300)) {}

AsyncsFlowDecoder::~AsyncsFlowDecoder() = default;

bool AsyncsFlowDecoder::queueData(const std::string&, const FlowDataPtr& data) { return m_queue.push(data); }

void AsyncsFlowDecoder::start() {
    LOG4CPLUS_DEBUG(m_logger, "AsyncsFlowDecoder::start");
    m_queue.start(
        [this](const FlowData& item) {
            EventContainer events;
            generateEvents(item.exporter, item.data.get(), item.length, events);
            if (!events.empty() && m_events_out) m_events_out(std::move(events));  // not used again
        },
        m_logger, "AsyncsFlowDecoder::asyncDecodeData Starting decoder thread",
        "AsyncsFlowDecoder::asyncDecodeData Exiting decoder thread");
}

void AsyncsFlowDecoder::stop() {
    LOG4CPLUS_DEBUG(m_logger, "AsyncsFlowDecoder::stop");
    m_queue.stop();
}
