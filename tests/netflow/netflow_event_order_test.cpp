// The decoders add a record's values in the order of their terms'
// references: whatever order a vocabulary gives its terms, every event must
// hold the same values, each term's values in the same order.
#include "flow_test_support.hpp"

#include <netflow/NetflowDecoder.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

using namespace flowtest;
using ferrowind::EventContainer;

namespace {

Bytes orderSet(unsigned id, const Bytes& body) {
    Bytes s;
    s.u16(id).u16(body.len() + 4).raw(body);
    return s;
}

Bytes orderV5Datagram() {
    Bytes b;
    b.u16(5).u16(2).u32(10000).u32(1700000000).u32(500000000).u32(77).u8(1).u8(2).u16(0x4005);
    for (std::uint32_t first : {1000u, 0u}) {
        b.raw({10, 0, 0, 1}).raw({192, 168, 1, 2}).raw({10, 0, 0, 254});
        b.u16(3).u16(4).u32(12).u32(3400).u32(first).u32(3000).u16(51000).u16(443);
        b.u8(0).u8(0x1b).u8(6).u8(0x10).u16(65001).u16(65002).u8(24).u8(16).u16(0);
    }
    return b;
}

// softflowd's layout: addresses, up-times, counters, ports, protocol, flags;
// then a template with an unmapped element, a zero-length field and a
// repeated element, and a record cut short.
Bytes orderV9Datagram() {
    Bytes b;
    b.u16(9).u16(3).u32(100000).u32(1700000000).u32(1).u32(7);
    Bytes tpl;
    const unsigned fields[] = {8, 4,  12, 4, 22, 4,  21, 4, 1, 4, 2, 4, 10,
                               4, 14, 4,  7, 2,  11, 2,  4, 1, 6, 1, 5, 1};
    tpl.u16(256).u16(13);
    for (unsigned f : fields) tpl.u16(f);
    tpl.u16(257).u16(6).u16(8).u16(4).u16(500).u16(3).u16(7).u16(0).u16(8).u16(4).u16(22).u16(4).u16(11).u16(
        2);
    b.raw(orderSet(0, tpl));
    Bytes data;
    for (unsigned i = 0; i < 3; ++i) {
        data.raw({10, 0, 0, i + 1}).raw({10, 0, 1, 1}).u32(90000).u32(99000).u32(1500).u32(10);
        data.u32(1).u32(2).u16(40000 + i).u16(443).u8(6).u8(0x1b).u8(0);
    }
    b.raw(orderSet(256, data));
    Bytes other;
    other.raw({10, 0, 0, 9}).raw({1, 2, 3}).raw({10, 0, 0, 8}).u32(95000).u16(53);
    other.raw({10, 0, 0, 7}).raw({4, 5, 6}).raw({10, 0, 0, 6});  // cut in the up-time
    b.raw(orderSet(257, other));
    return b;
}

// IPFIX: absolute milliseconds, a variable-length field, an options record
// with the exporter's start, then records timed by up-times.
Bytes orderIpfixDatagram() {
    Bytes b;
    b.u16(10).u16(0).u32(1700000000).u32(43).u32(7);
    Bytes tpl;
    tpl.u16(256).u16(7).u16(8).u16(4).u16(12).u16(4).u16(7).u16(2).u16(4).u16(1);
    tpl.u16(152).u16(8).u16(153).u16(8).u16(82).u16(65535);
    tpl.u16(258).u16(5).u16(8).u16(4).u16(12).u16(4).u16(22).u16(4).u16(21).u16(4).u16(1).u16(8);
    b.raw(orderSet(2, tpl));
    Bytes opt;
    opt.u16(257).u16(2).u16(1).u16(149).u16(4).u16(160).u16(8);
    b.raw(orderSet(3, opt));
    Bytes d;
    d.raw({10, 0, 0, 1}).raw({10, 0, 0, 2}).u16(1234).u8(17).u64(1700000000000ULL).u64(1700000001000ULL);
    d.u8(4).text("eth0");
    d.raw({10, 0, 0, 3}).raw({10, 0, 0, 4}).u16(1235).u8(6).u64(0).u64(1700000002000ULL).u8(0);
    b.raw(orderSet(256, d));
    b.raw(orderSet(257, Bytes().u32(7).u64(1699999000000ULL)));
    Bytes u;
    u.raw({10, 0, 0, 5}).raw({10, 0, 0, 6}).u32(500000).u32(900000).u64(4096);
    b.raw(orderSet(258, u));
    return b;
}

std::string orderText(const ferrowind::ParameterValue& value) {
    std::ostringstream out;
    out << value.which() << ':';
    if (const auto* blob = boost::get<ferrowind::Event::BlobType>(&value)) {
        out << std::string(blob->get(), blob->size());
    } else if (const auto* t = boost::get<boost::posix_time::ptime>(&value)) {
        out << boost::posix_time::to_iso_extended_string(*t);
    } else if (const auto* u = boost::get<unsigned int>(&value)) {
        out << *u;
    } else if (const auto* ul = boost::get<unsigned long>(&value)) {
        out << *ul;
    } else {
        out << '?';
    }
    return out.str();
}

// Each event as its terms by name (missing ones as 0), each with its values in order.
std::string orderDump(const Vocabulary& vocab, const EventContainer& events) {
    std::ostringstream out;
    for (const auto& e : events) {
        std::map<std::string, std::vector<std::string>> terms;
        for (const auto& node : *e) {
            terms[node.termRef ? vocab.getTerm(node.termRef).id : std::string("0")].push_back(
                orderText(node.value));
        }
        out << "event\n";
        for (const auto& [id, values] : terms) {
            out << "  " << id << ':';
            for (const auto& v : values) out << ' ' << v;
            out << '\n';
        }
    }
    return out.str();
}

// The test vocabulary's terms in the given order, less the dropped ones.
Vocabulary orderedVocabulary(const Vocabulary& base, const std::vector<std::string>& order) {
    Vocabulary v;
    for (const auto& id : order) v.addTerm(Vocabulary::Term(id, base.getTerm(base.findTerm(id)).type));
    return v;
}

std::string orderDecodeAll(const Vocabulary& vocab) {
    NetFlowDecoder::m_template_definitions.clear();
    AsyncNetFlowDecoder decoder(log4cplus::Logger::getInstance("test"), 1);
    decoder.setConfig(vocab, nullptr);
    std::string out;
    for (const Bytes& d : {orderV5Datagram(), orderV9Datagram(), orderIpfixDatagram()}) {
        EventContainer events;
        decoder.generateEvents("10.9.9.9", d.data(), d.len(), events);
        out += orderDump(vocab, events);
    }
    return out;
}

}  // namespace

TEST(NetflowEventOrder, EventsDoNotDependOnTheOrderOfTheVocabulary) {
    const Vocabulary base = makeVocabulary({"netflow.systemInitTimeMilliseconds"});
    std::vector<std::string> ids;
    for (Vocabulary::TermRef ref = 1; ref <= base.getLastTermRef(); ++ref) {
        if (base.findTerm(base.getTerm(ref).id) == ref) ids.push_back(base.getTerm(ref).id);
    }
    // Without some terms, their values share reference 0 and must keep their order there too.
    std::vector<std::string> fewer;
    for (const auto& id : ids) {
        if (id != "flow.bytes" && id != "netflow.exporter-time" && id != "netflow.version" &&
            id != "time.end-time")
            fewer.push_back(id);
    }
    for (const auto& terms : {ids, fewer}) {
        const std::string expected = orderDecodeAll(orderedVocabulary(base, terms));
        ASSERT_NE(expected.find("event"), std::string::npos);
        std::vector<std::string> order = terms;
        std::reverse(order.begin(), order.end());
        EXPECT_EQ(orderDecodeAll(orderedVocabulary(base, order)), expected) << "reversed";
        std::mt19937 random(27);
        for (int round = 0; round < 4; ++round) {
            std::shuffle(order.begin(), order.end(), random);
            EXPECT_EQ(orderDecodeAll(orderedVocabulary(base, order)), expected) << "shuffle " << round;
        }
    }
}
