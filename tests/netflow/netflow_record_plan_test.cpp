// v9 and IPFIX data records are read through a per-template plan that knows
// beforehand which values the record-by-record reader would read back from
// the event (time stamps, and whether the version, exporter and domain are
// already there). Random templates and records, with vocabularies that lack
// terms or type them otherwise, must give the very same events both ways.
#include "flow_test_support.hpp"

#include <netflow/NetflowDecoder.hpp>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace flowtest;
using ferrowind::EventContainer;

namespace {

struct PlanElement {
    unsigned id;
    unsigned length;  // the usual one
};

// Mapped and unmapped, time and up-time, address, text and counter
// elements, and those of the looked-up terms.
const PlanElement kPlanElements[] = {
    {8, 4},   {12, 4},  {27, 16}, {28, 16}, {7, 2},   {11, 2},  {4, 1},   {5, 1},   {6, 1},   {1, 4},
    {2, 8},   {3, 4},   {10, 4},  {14, 4},  {15, 4},  {21, 4},  {22, 4},  {56, 6},  {80, 6},  {82, 8},
    {95, 5},  {130, 4}, {149, 4}, {150, 4}, {151, 4}, {152, 8}, {153, 8}, {154, 8}, {155, 8}, {156, 8},
    {157, 8}, {160, 8}, {322, 4}, {323, 8}, {324, 8}, {325, 8}, {300, 2}, {457, 3}, {500, 4}, {40000, 2}};

// The terms a vocabulary may hold, beside the event types; some are left
// out or given another type in each round.
const char* const kPlanTerms[] = {"time.iso8601",
                                  "time.end-time",
                                  "time.epoch-time",
                                  "time.epoch-time-end",
                                  "netflow.flow-start-rel-time",
                                  "netflow.flow-end-rel-time",
                                  "netflow.flowStartMilliseconds",
                                  "netflow.flowEndMilliseconds",
                                  "netflow.flowStartMicroseconds",
                                  "netflow.flowEndMicroseconds",
                                  "netflow.flowStartNanoseconds",
                                  "netflow.flowEndNanoseconds",
                                  "netflow.observationTimeSeconds",
                                  "netflow.observationTimeMilliseconds",
                                  "netflow.observationTimeMicroseconds",
                                  "netflow.observationTimeNanoseconds",
                                  "netflow.systemInitTimeMilliseconds",
                                  "netflow.version",
                                  "netflow.flow-sequence",
                                  "netflow.exporterIPAddress",
                                  "netflow.exporter-time",
                                  "netflow.sys-uptime-msecs",
                                  "netflow.observationDomainId",
                                  "netflow.app-tag",
                                  "netflow.if-name",
                                  "netflow.elements",
                                  "netflow.nexthop-address",
                                  "netflow.input-snmpidx",
                                  "netflow.output-snmpidx",
                                  "netflow.cs-bytes",
                                  "netflow.cs-packets",
                                  "netflow.num-flows",
                                  "netflow.tcp-flags",
                                  "netflow.scope-system",
                                  "netflow.scope-interface",
                                  "flow.event-name",
                                  "flow.c-ip",
                                  "flow.s-ip",
                                  "flow.c-port",
                                  "flow.s-port",
                                  "flow.c-mac",
                                  "flow.s-mac",
                                  "flow.bytes",
                                  "flow.cs-bytes",
                                  "ip.protoid",
                                  "ip.tos",
                                  "UNKNOWN"};

Vocabulary planVocabulary(std::mt19937& random) {
    const Vocabulary::DataType others[] = {Vocabulary::TYPE_UINT32, Vocabulary::TYPE_UINT64,
                                           Vocabulary::TYPE_STRING, Vocabulary::TYPE_DATE_TIME};
    Vocabulary v;
    v.addTerm(Vocabulary::Term("netflow.event", Vocabulary::TYPE_OBJECT));
    const unsigned dropOneIn = random() % 3 == 0 ? 1000 : 2 + random() % 6;
    for (const char* id : kPlanTerms) {
        if (random() % dropOneIn == 0) continue;
        Vocabulary::DataType type = typeOf(id);
        if (random() % 12 == 0) type = others[random() % 4];
        v.addTerm(Vocabulary::Term(id, type));
    }
    return v;
}

Bytes planSet(unsigned id, const Bytes& body) {
    Bytes s;
    s.u16(id).u16(body.len() + 4).raw(body);
    return s;
}

// A template datagram and a data datagram for each of a few random templates.
std::vector<Bytes> planDatagrams(std::mt19937& random, unsigned version) {
    const auto header = [&](Bytes& b) {
        if (version == 9)
            b.u16(9).u16(0).u32(random() % 3 ? 4000000 : 0).u32(1700000000).u32(5).u32(7);
        else
            b.u16(10).u16(0).u32(1700000000).u32(5).u32(7);
    };
    std::vector<Bytes> out;
    const unsigned templates = 1 + random() % 3;
    for (unsigned n = 0; n < templates; ++n) {
        const unsigned id = 256 + n;
        const bool options = random() % 5 == 0;
        std::vector<std::pair<unsigned, unsigned>> fields;  // element (0x8000: enterprise), length
        const unsigned count = 1 + random() % 12;
        for (unsigned i = 0; i < count; ++i) {
            const PlanElement& e = kPlanElements[random() % std::size(kPlanElements)];
            unsigned length = e.length;
            switch (random() % 10) {
                case 0:
                    length = random() % 10;  // too short or too long for the term
                    break;
                case 1:
                    length = 65535;
                    break;
                default:
                    break;
            }
            unsigned element = e.id;
            if (version == 10 && random() % 12 == 0) element = 0x8000 | (random() % 2 ? 12235 : 77);
            if (version == 9 && element > 0x7fff) element = 300;
            fields.emplace_back(element, length);
        }
        Bytes tpl;
        const unsigned scope = options ? 1 + random() % 2 : 0;
        if (!options) {
            tpl.u16(id).u16(count);
        } else if (version == 9) {
            tpl.u16(id).u16(scope * 4).u16((count - std::min(scope, count)) * 4);
            for (unsigned i = 0; i < scope && i < count; ++i) fields[i].first = 1 + random() % 2;
        } else {
            tpl.u16(id).u16(count).u16(std::min(scope, count));
        }
        for (const auto& [element, length] : fields) {
            tpl.u16(element).u16(length);
            if (element & 0x8000) tpl.u32(element == (0x8000 | 12235) ? 9 : 4711);
        }
        Bytes t;
        header(t);
        t.raw(planSet(options ? (version == 9 ? 1 : 3) : (version == 9 ? 0 : 2), tpl));
        out.push_back(t);

        Bytes records;
        const unsigned recordCount = 1 + random() % 4;
        for (unsigned r = 0; r < recordCount; ++r) {
            for (const auto& [element, length] : fields) {
                unsigned n = length;
                if (length == 65535) {
                    n = random() % 12;
                    if (random() % 8 == 0) {
                        records.u8(255).u16(n);
                    } else {
                        records.u8(n);
                    }
                }
                for (unsigned k = 0; k < n; ++k) {
                    // Mostly small numbers, so that zero and plausible times both come up.
                    const unsigned roll = random() % 4;
                    records.u8(roll == 0 ? 0 : roll == 1 ? random() % 256 : k + 1 == n ? random() % 8 : 0);
                }
            }
        }
        // Sometimes cut in a record.
        if (random() % 4 == 0 && records.size() > 1) records.b.resize(records.size() - 1 - random() % 3);
        Bytes d;
        header(d);
        d.raw(planSet(id, records));
        out.push_back(d);
    }
    return out;
}

std::string planDump(const EventContainer& events) {
    std::ostringstream out;
    for (const auto& e : events) {
        out << "event\n";
        for (const auto& node : *e) {
            out << "  " << node.termRef << ' ' << node.value.which() << ' ';
            if (const auto* blob = boost::get<ferrowind::Event::BlobType>(&node.value)) {
                out << std::string(blob->get(), blob->size());
            } else if (const auto* t = boost::get<boost::posix_time::ptime>(&node.value)) {
                out << boost::posix_time::to_iso_extended_string(*t);
            } else if (const auto* u = boost::get<unsigned int>(&node.value)) {
                out << *u;
            } else if (const auto* ul = boost::get<unsigned long>(&node.value)) {
                out << *ul;
            } else {
                out << '?';
            }
            out << '\n';
        }
    }
    return out.str();
}

std::string planDecodeAll(const Vocabulary& vocabulary, const std::vector<Bytes>& datagrams, bool plans) {
    NetFlowDecoder::m_template_definitions.clear();
    AsyncNetFlowDecoder decoder(log4cplus::Logger::getInstance("test"), 1);
    decoder.setConfig(vocabulary, nullptr);
    decoder.useRecordPlans(plans);
    std::string out;
    for (const Bytes& d : datagrams) {
        EventContainer events;
        decoder.generateEvents("10.9.9.9", d.data(), d.len(), events);
        out += planDump(events);
    }
    return out;
}

}  // namespace

TEST(NetflowRecordPlan, PlannedRecordsAreTheRecordByRecordEvents) {
    std::mt19937 random(2718);
    unsigned withEvents = 0;
    for (unsigned round = 0; round < 400; ++round) {
        const Vocabulary vocabulary = planVocabulary(random);
        const unsigned version = round % 2 ? 10 : 9;
        const std::vector<Bytes> datagrams = planDatagrams(random, version);
        const std::string expected = planDecodeAll(vocabulary, datagrams, false);
        if (expected.find("event") != std::string::npos) ++withEvents;
        ASSERT_EQ(planDecodeAll(vocabulary, datagrams, true), expected) << "round " << round;
    }
    // The rounds did make events.
    EXPECT_GT(withEvents, 300u);
}
