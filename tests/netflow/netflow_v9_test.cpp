// NetFlow v9 and IPFIX: sets, templates and option templates, the shared
// template store, data records.
#include "core/support/LogCapture.hpp"
#include "flow_test_support.hpp"

#include <netflow/NetflowDecoder.hpp>

#include <gtest/gtest.h>

#include <ctime>

using namespace flowtest;
using ferrowind::EventContainer;

namespace {

Bytes v9Header(unsigned count, std::uint32_t source = 7) {
    Bytes b;
    b.u16(9).u16(count).u32(5000).u32(1700000000).u32(42).u32(source);
    return b;
}
Bytes ipfixHeader(std::uint32_t domain = 7) {
    Bytes b;
    b.u16(10).u16(0).u32(1700000000).u32(43).u32(domain);
    return b;
}
Bytes set(unsigned id, const Bytes& body) {
    Bytes s;
    s.u16(id).u16(body.len() + 4).raw(body);
    return s;
}
// Template 256: c-ip, s-ip, c-port, s-port, protocol, octets (4), packets (4).
Bytes basicTemplate(unsigned id = 256) {
    Bytes t;
    t.u16(id)
        .u16(7)
        .u16(8)
        .u16(4)
        .u16(12)
        .u16(4)
        .u16(7)
        .u16(2)
        .u16(11)
        .u16(2)
        .u16(4)
        .u16(1)
        .u16(1)
        .u16(4)
        .u16(2)
        .u16(4);
    return t;
}
Bytes basicRecord(unsigned lastOctet = 1, std::uint32_t octets = 1500) {
    Bytes r;
    r.raw({10, 1, 1, lastOctet}).raw({10, 2, 2, 2}).u16(40000).u16(53).u8(17).u32(octets).u32(3);
    return r;
}

struct V9 : ::testing::Test {
    Vocabulary vocab = makeVocabulary();
    AsyncNetFlowDecoder decoder{log4cplus::Logger::getInstance("test"), 16};
    EventContainer events;
    void SetUp() override {
        NetFlowDecoder::m_template_definitions.clear();
        NetFlowDecoder::m_template_definitions.setLimits(
            NetFlowDecoder::NetFlowTemplateStore::DEFAULT_MAX_PER_EXPORTER,
            NetFlowDecoder::NetFlowTemplateStore::DEFAULT_MAX_TOTAL);
        decoder.setConfig(vocab, nullptr);
    }
    void decode(const Bytes& d, const std::string& exporter = "10.9.9.9") {
        decoder.generateEvents(exporter, d.data(), d.len(), events);
    }
};

}  // namespace

TEST_F(V9, TemplateThenDataInOneDatagram) {
    decode(v9Header(2)
               .raw(set(0, basicTemplate()))
               .raw(set(256, Bytes().raw(basicRecord(1)).raw(basicRecord(2)))));
    ASSERT_EQ(events.size(), 2u);
    const auto& e = events[1];
    EXPECT_EQ(value(vocab, e, "flow.c-ip"), "10.1.1.2");
    EXPECT_EQ(value(vocab, e, "flow.s-ip"), "10.2.2.2");
    EXPECT_EQ(value(vocab, e, "flow.c-port"), "40000");
    EXPECT_EQ(value(vocab, e, "flow.s-port"), "53");
    EXPECT_EQ(value(vocab, e, "ip.protoid"), "17");
    EXPECT_EQ(value(vocab, e, "netflow.cs-bytes"), "1500");
    EXPECT_EQ(value(vocab, e, "netflow.cs-packets"), "3");
    EXPECT_EQ(value(vocab, e, "flow.bytes"), "21");  // the record's length
    EXPECT_EQ(value(vocab, e, "flow.event-name"), "netFlowData");
    EXPECT_EQ(value(vocab, e, "netflow.version"), "9");
    EXPECT_EQ(value(vocab, e, "netflow.observationDomainId"), "7");
    EXPECT_EQ(value(vocab, e, "netflow.sys-uptime-msecs"), "5000");
    EXPECT_EQ(value(vocab, e, "netflow.flow-sequence"), "42");
    EXPECT_EQ(value(vocab, e, "netflow.exporterIPAddress"), "10.9.9.9");
    // One template and two records.
    EXPECT_EQ(decoder.getNumberProcessedRecords(), 3u);
}

TEST_F(V9, DataBeforeItsTemplateIsDroppedAndLaterSetsDecode) {
    decode(
        v9Header(3).raw(set(256, basicRecord())).raw(set(0, basicTemplate())).raw(set(256, basicRecord(9))));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value(vocab, events[0], "flow.c-ip"), "10.1.1.9");
}

TEST_F(V9, SetWalkLimits) {
    // The header's count does not bound the sets (softflowd counts only flow
    // records): with a count of 1 the data set after the template is read.
    decode(v9Header(1).raw(set(0, basicTemplate())).raw(set(256, basicRecord())));
    EXPECT_EQ(events.size(), 1u);
    events.clear();
    // A set length of 0 drops the rest, keeping the events of earlier sets.
    Bytes zero = v9Header(3).raw(set(256, basicRecord())).u16(256).u16(0).raw(basicRecord());
    decode(zero);
    EXPECT_EQ(events.size(), 1u);
    // A set longer than the datagram is not read.
    Bytes longer = v9Header(1).raw(set(256, basicRecord()));
    longer.put16(22, 200);
    events.clear();
    decode(longer);
    EXPECT_TRUE(events.empty());
}

TEST_F(V9, TemplateSetsEndAtPaddingAndZeroCounts) {
    decode(v9Header(1).raw(set(0, Bytes().raw(basicTemplate(300)).raw(basicTemplate(301)).zeros(2))));
    decode(v9Header(1).raw(set(0, Bytes().raw(basicTemplate(302)).u16(303).u16(0).raw(basicTemplate(304)))));
    NetFlowDecoder::TemplatePtr tpl;
    auto& store = NetFlowDecoder::m_template_definitions;
    EXPECT_TRUE(store.find({"10.9.9.9", 7, 300}, tpl));
    EXPECT_TRUE(store.find({"10.9.9.9", 7, 301}, tpl));
    EXPECT_TRUE(store.find({"10.9.9.9", 7, 302}, tpl));
    EXPECT_FALSE(store.find({"10.9.9.9", 7, 304}, tpl));
    // A template whose fields run past the set is not stored.
    Bytes cut;
    cut.u16(305).u16(3).u16(8).u16(4).u16(12).u16(4);
    decode(v9Header(1).raw(set(0, cut)));
    EXPECT_FALSE(store.find({"10.9.9.9", 7, 305}, tpl));
}

TEST_F(V9, ResentTemplateReplacesTheOldOne) {
    decode(v9Header(1).raw(set(0, basicTemplate())));
    Bytes swapped;
    swapped.u16(256).u16(2).u16(12).u16(4).u16(8).u16(4);
    decode(v9Header(2).raw(set(0, swapped)).raw(set(256, Bytes().raw({1, 1, 1, 1}).raw({2, 2, 2, 2}))));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value(vocab, events[0], "flow.s-ip"), "1.1.1.1");
    EXPECT_EQ(value(vocab, events[0], "flow.c-ip"), "2.2.2.2");
}

TEST_F(V9, DataSetPaddingYieldsNoExtraRecord) {
    // Minimum record length 21; 2 records and 3 bytes of padding.
    decode(v9Header(2)
               .raw(set(0, basicTemplate()))
               .raw(set(256, Bytes().raw(basicRecord()).raw(basicRecord()).zeros(3))));
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(V9, OptionTemplateRecordsAreOptions) {
    Bytes opt;
    // Template 260, scope length 4 (one scope field), option length 8 (two fields).
    opt.u16(260).u16(4).u16(8).u16(2).u16(4).u16(41).u16(4).u16(42).u16(4);
    Bytes rec;
    rec.u32(3).u32(100).u32(200);
    decode(v9Header(2).raw(set(1, opt)).raw(set(260, rec)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value(vocab, events[0], "flow.event-name"), "netFlowOptions");
    NetFlowDecoder::TemplatePtr tpl;
    ASSERT_TRUE(NetFlowDecoder::m_template_definitions.find({"10.9.9.9", 7, 260}, tpl));
    EXPECT_EQ(tpl->fields.size(), 3u);
    EXPECT_EQ(tpl->scopeFieldCount, 1u);
}

TEST_F(V9, EnterpriseBitOnlyInIpfix) {
    Bytes ipfixTemplate;
    ipfixTemplate.u16(256).u16(1).u16(0x8001).u16(4).u32(9);
    decode(ipfixHeader().raw(set(2, ipfixTemplate)).raw(set(256, Bytes().raw({0xde, 0xad, 0xbe, 0xef}))));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value(vocab, events[0], "netflow.elements"), "9.1 : deadbeef");
    EXPECT_EQ(value(vocab, events[0], "netflow.version"), "10");

    events.clear();
    Bytes v9Template;
    v9Template.u16(256).u16(1).u16(0x8001).u16(4);
    decode(v9Header(2).raw(set(0, v9Template)).raw(set(256, Bytes().raw({0xde, 0xad, 0xbe, 0xef}))));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value(vocab, events[0], "netflow.elements"), "UNKNOWN : deadbeef");
}

TEST_F(V9, VariableLengthFields) {
    Bytes tpl;
    tpl.u16(256).u16(2).u16(82).u16(65535).u16(7).u16(2);
    Bytes data;
    data.u8(255).u16(256).text(std::string(256, 'x')).u16(1234).u8(3).text("eth").u16(80);
    decode(ipfixHeader().raw(set(2, tpl)).raw(set(256, data)));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(value(vocab, events[0], "netflow.if-name"), std::string(256, 'x'));
    EXPECT_EQ(value(vocab, events[0], "flow.bytes"), "258");
    EXPECT_EQ(value(vocab, events[1], "netflow.if-name"), "eth");
    EXPECT_EQ(value(vocab, events[1], "flow.c-port"), "80");
}

TEST_F(V9, RecordValuesWinOverHeaderValues) {
    Bytes tpl;
    tpl.u16(256).u16(2).u16(149).u16(4).u16(152).u16(8);
    Bytes data;
    data.u32(99).u64(1700000000123ULL);
    decode(ipfixHeader().raw(set(2, tpl)).raw(set(256, data)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(values(vocab, events[0], "netflow.observationDomainId"), std::vector<std::string>{"99"});
    EXPECT_EQ(value(vocab, events[0], "time.iso8601"), "2023-11-14T22:13:20.123000");
    EXPECT_EQ(value(vocab, events[0], "time.end-time"), "2023-11-14T22:13:20.123000");
}

TEST_F(V9, TemplatesAreKeptApartPerExporterAndDomain) {
    Bytes other;
    other.u16(256).u16(1).u16(7).u16(2);
    decode(v9Header(1).raw(set(0, basicTemplate())), "10.0.0.1");
    decode(v9Header(1).raw(set(0, other)), "10.0.0.2");
    decode(v9Header(1, 8).raw(set(0, other)), "10.0.0.1");
    decode(v9Header(1).raw(set(256, basicRecord())), "10.0.0.1");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value(vocab, events[0], "flow.c-ip"), "10.1.1.1");
    EXPECT_EQ(NetFlowDecoder::m_template_definitions.size(), 3u);
}

TEST_F(V9, StoreIsBoundedPerExporterAndInTotal) {
    auto& store = NetFlowDecoder::m_template_definitions;
    store.setLimits(2, 3);
    Bytes three;
    three.raw(basicTemplate(256)).raw(basicTemplate(257)).raw(basicTemplate(258));
    decode(v9Header(1).raw(set(0, three)), "10.0.0.1");
    NetFlowDecoder::TemplatePtr tpl;
    EXPECT_FALSE(store.find({"10.0.0.1", 7, 256}, tpl));  // the oldest went
    EXPECT_TRUE(store.find({"10.0.0.1", 7, 258}, tpl));
    decode(v9Header(1).raw(set(0, Bytes().raw(basicTemplate(256)).raw(basicTemplate(257)))), "10.0.0.2");
    EXPECT_EQ(store.size(), 3u);
    EXPECT_FALSE(store.find({"10.0.0.1", 7, 257}, tpl));  // oldest of all
    EXPECT_EQ(store.evicted(), 2u);
    // IPFIX exporters' starts are bounded by the same total.
    for (std::uint32_t domain = 1; domain <= 4; ++domain) store.setInitTime({"10.0.0.3", domain, 0}, domain);
    std::uint64_t init = 0;
    EXPECT_FALSE(store.findInitTime({"10.0.0.3", 1, 0}, init));
    ASSERT_TRUE(store.findInitTime({"10.0.0.3", 4, 0}, init));
    EXPECT_EQ(init, 4u);
}

TEST_F(V9, TemplateFloodsAreBoundedInBytesAndFieldsPerTemplateAreBounded) {
    auto& store = NetFlowDecoder::m_template_definitions;
    using Store = NetFlowDecoder::NetFlowTemplateStore;
    // The largest templates that are taken: each costs MAX_FIELDS fields.
    const auto wide = [](unsigned id, std::size_t fields) {
        Bytes t;
        t.u16(id).u16(static_cast<unsigned>(fields));
        for (std::size_t i = 0; i < fields; ++i) t.u16(1).u16(4);
        return t;
    };
    const std::size_t perExporter = 256 * 1024, total = 1024 * 1024;
    store.setLimits(Store::DEFAULT_MAX_PER_EXPORTER, Store::DEFAULT_MAX_TOTAL, perExporter, total);
    // Options templates count alike.
    Bytes options;
    options.u16(300).u16(4).u16(4).u16(1).u16(4).u16(2).u16(4);
    decode(v9Header(1).raw(set(1, options)), "10.0.0.1");
    for (int exporter = 1; exporter <= 8; ++exporter) {
        for (unsigned id = 256; id < 256 + 200; id += 4) {
            Bytes sets;
            for (unsigned k = 0; k < 4; ++k) sets.raw(wide(id + k, Store::MAX_FIELDS));
            decode(v9Header(1).raw(set(0, sets)), "10.0.0." + std::to_string(exporter));
            ASSERT_LE(store.bytes(), total);
        }
    }
    EXPECT_GT(store.evicted(), 0u);
    EXPECT_LT(store.size(), 8u * 200);
    // The newest of each stays, the oldest went: the options template first.
    NetFlowDecoder::TemplatePtr tpl;
    EXPECT_TRUE(store.find({"10.0.0.8", 7, 455}, tpl));
    EXPECT_FALSE(store.find({"10.0.0.1", 7, 300}, tpl));
    EXPECT_FALSE(store.find({"10.0.0.1", 7, 256}, tpl));
    // One exporter alone stays within its share.
    store.clear();
    for (unsigned id = 256; id < 456; ++id) decode(v9Header(1).raw(set(0, wide(id, 64))), "10.0.0.9");
    EXPECT_LE(store.bytes(), perExporter);
    EXPECT_TRUE(store.find({"10.0.0.9", 7, 455}, tpl));

    // A template of more fields than that is refused whole.
    store.clear();
    decode(v9Header(1).raw(set(0, wide(256, Store::MAX_FIELDS + 1))));
    EXPECT_EQ(store.size(), 0u);
    decode(v9Header(1).raw(set(0, wide(256, Store::MAX_FIELDS))));
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(V9, AnExporterFloodingWithUnknownTemplatesGetsOneLinePerInterval) {
    testsupport::LogCapture log("test");
    Bytes zero;
    zero.u16(257).u16(2).u16(1).u16(0).u16(2).u16(4);
    for (int i = 0; i < 500; ++i) {
        decode(v9Header(1).raw(set(256, basicRecord())), "10.0.0.1");
        decode(v9Header(1).raw(set(0, zero)), "10.0.0.1");
    }
    decode(v9Header(1).raw(set(256, basicRecord())), "10.0.0.2");
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : log.lines()) n += line.find(text) != std::string::npos;
        return n;
    };
    EXPECT_EQ(count("No template with id 256"), 2u);
    EXPECT_EQ(count("from device 10.0.0.1"), 1u);
    EXPECT_EQ(count("from device 10.0.0.2"), 1u);
    EXPECT_EQ(count("is set to zero for template 257 from source IP 10.0.0.1"), 1u);

    // The line after the interval counts those left out.
    ExporterWarnings warnings;
    std::uint64_t leftOut = 9;
    EXPECT_TRUE(warnings.due("e", ExporterWarnings::UNKNOWN_TEMPLATE, 100, leftOut));
    EXPECT_EQ(leftOut, 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(warnings.due("e", ExporterWarnings::UNKNOWN_TEMPLATE, 101, leftOut));
    EXPECT_TRUE(warnings.due("e", ExporterWarnings::ZERO_LENGTH_FIELD, 101, leftOut));
    EXPECT_TRUE(warnings.due("e", ExporterWarnings::UNKNOWN_TEMPLATE,
                             100 + ExporterWarnings::INTERVAL_SECONDS, leftOut));
    EXPECT_EQ(leftOut, 5u);
}

TEST_F(V9, TemplatesExpire) {
    auto& store = NetFlowDecoder::m_template_definitions;
    decode(v9Header(1).raw(set(0, basicTemplate())));
    store.setInitTime({"10.9.9.9", 7, 0}, 1700000000000ULL);  // an IPFIX exporter's start goes with them
    const std::int64_t now = std::time(nullptr);
    EXPECT_EQ(store.expireTemplates(now + 61, 60), 1u);
    std::uint64_t init = 0;
    EXPECT_FALSE(store.findInitTime({"10.9.9.9", 7, 0}, init));
    decode(v9Header(1).raw(set(0, basicTemplate())));
    // Sweeps run at most once per expiry period.
    EXPECT_EQ(store.expireTemplates(now + 200, 60), 1u);
    decode(v9Header(1).raw(set(0, basicTemplate())));
    EXPECT_EQ(store.expireTemplates(now + 230, 60), 0u);
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(V9, OutOfRangeTimesFallBackToTheExportTime) {
    Bytes tpl;
    tpl.u16(256).u16(1).u16(152).u16(8);
    decode(ipfixHeader().raw(set(2, tpl)).raw(set(256, Bytes().u64(~0ULL))));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value(vocab, events[0], "time.end-time"), "2023-11-14T22:13:20");
}

// IPFIX up-times (elements 22 and 21) count from the exporter's start, which
// an options record announces (element 160); export time 2023-11-14T22:13:20.
TEST_F(V9, IpfixUpTimesCountFromTheAnnouncedStart) {
    constexpr std::uint64_t exportMs = 1700000000000ULL;
    constexpr std::uint64_t day = 86400000ULL;
    struct Case {
        const char* name;
        std::uint32_t optionsDomain;  // 0: no options record
        std::uint64_t initMs;
        std::uint32_t first, last;
        const char *start, *end;
    };
    const Case cases[] = {
        {"up ten days", 7, exportMs - 10 * day, 10 * day - 5000, 10 * day - 2000, "2023-11-14T22:13:15",
         "2023-11-14T22:13:18"},
        // A replayed capture: the flow lies before the exporter's start.
        {"flow before start", 7, exportMs - 1000, static_cast<std::uint32_t>(-3600000),
         static_cast<std::uint32_t>(-3599500), "2023-11-14T21:13:19", "2023-11-14T21:13:19.500000"},
        {"up past the 32-bit wrap", 7, exportMs - 60 * day, static_cast<std::uint32_t>(60 * day - 5000),
         static_cast<std::uint32_t>(60 * day - 1250), "2023-11-14T22:13:15", "2023-11-14T22:13:18.750000"},
        // Without a start for this domain the export time is all there is.
        {"start of another domain", 8, exportMs - 1000, 1000, 3000, "2023-11-14T22:13:18",
         "2023-11-14T22:13:20"},
        {"no start announced", 0, 0, 1000, 3000, "2023-11-14T22:13:18", "2023-11-14T22:13:20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetFlowDecoder::m_template_definitions.clear();
        events.clear();
        if (c.optionsDomain != 0) {
            Bytes options;  // scope meteringProcessId, then systemInitTimeMilliseconds
            options.u16(257).u16(2).u16(1).u16(143).u16(4).u16(160).u16(8);
            decode(ipfixHeader(c.optionsDomain)
                       .raw(set(3, options))
                       .raw(set(257, Bytes().u32(1234).u64(c.initMs))));
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(value(vocab, events[0], "flow.event-name"), "netFlowOptions");
            events.clear();
        }
        Bytes tpl;
        tpl.u16(256).u16(3).u16(22).u16(4).u16(21).u16(4).u16(8).u16(4);
        decode(ipfixHeader()
                   .raw(set(2, tpl))
                   .raw(set(256, Bytes().u32(c.first).u32(c.last).raw({10, 0, 0, 1}))));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(value(vocab, events[0], "time.iso8601"), c.start);
        EXPECT_EQ(value(vocab, events[0], "time.end-time"), c.end);
    }
}
