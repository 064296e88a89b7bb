// Flow elements to term values: data types, addresses, application ids,
// proprietary elements and configured mappings.
#include "flow_test_support.hpp"

#include <netflow/NetflowDecoder.hpp>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <boost/lexical_cast.hpp>

using namespace flowtest;
using ferrowind::EventContainer;
using ferrowind::EventPtr;

namespace {

std::string element(const std::string& enterprise, const std::string& id, const std::string& term,
                    const std::string& type = "") {
    std::string s = "<NetflowElement>";
    if (!enterprise.empty()) s += "<NetflowEnterpriseId>" + enterprise + "</NetflowEnterpriseId>";
    s += "<NetflowElementId>" + id + "</NetflowElementId><NetflowTermId>" + term + "</NetflowTermId>";
    if (!type.empty()) s += "<NetflowTermType>" + type + "</NetflowTermType>";
    return s + "</NetflowElement>";
}

struct Mapping : ::testing::Test {
    Vocabulary vocab =
        makeVocabulary({"netflow.nbar-app-host", "netflow.nbar-http-host-name", "netflow.nbar-qos-policy",
                        "netflow.nbar-uri-stats", "custom.addr", "custom.count"});
    AsyncNetFlowDecoder decoder{log4cplus::Logger::getInstance("test"), 16};
    ferrowind::EventFactory factory;
    EventPtr event;

    void configure(const std::string& elements = "") {
        flowtest::XmlDoc doc("<Netflow><NetflowReceiver/>" + elements + "</Netflow>");
        decoder.setConfig(vocab, doc.first());
        factory.create(event, vocab.findTerm("netflow.event"));
    }
    // Decodes one IPFIX field through its element mapping, as a data record does.
    void field(std::uint32_t enterprise, std::uint16_t id, const Bytes& bytes) {
        const auto ref = decoder.getElementVocabTerm(enterprise, id);
        if (!decoder.setEventValueCustom(*event, enterprise, id, ref, bytes.data(), bytes.len())) {
            if (ref) {
                decoder.setEventValue(*event, ref, bytes.data(), bytes.len());
            } else {
                std::string key;
                NetFlowDecoder::getKey(enterprise, id, key);
                std::string hex;
                for (unsigned char c : bytes.b)
                    hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
                decoder.setEventKeyValueBlob(*event, decoder.terms().elements, key, hex);
            }
        }
    }
};

}  // namespace

TEST(ElementNames, TableCoversEveryStandardId) {
    EXPECT_STREQ(NetFlowDecoder::m_element_names[0], "Reserved");
    EXPECT_STREQ(NetFlowDecoder::m_element_names[8], "flow.c-ip");
    EXPECT_STREQ(NetFlowDecoder::m_element_names[27], "flow.c-ip");
    EXPECT_STREQ(NetFlowDecoder::m_element_names[69], "UNKNOWN_69");
    EXPECT_STREQ(NetFlowDecoder::m_element_names[152], "netflow.flowStartMilliseconds");
    EXPECT_STREQ(NetFlowDecoder::m_element_names[457], "netflow.httpStatusCode");
}

TEST_F(Mapping, ValuesFollowTheTermTypeAndLength) {
    configure();
    struct Case {
        std::uint16_t id;
        Bytes bytes;
        const char* term;
        const char* expected;
    };
    const Case cases[] = {
        {8, Bytes().raw({192, 0, 2, 1}), "flow.c-ip", "192.0.2.1"},
        {27, Bytes().raw({0x20, 0x01, 0x0d, 0xb8}).zeros(11).u8(1), "flow.c-ip", "2001:db8::1"},
        {2, Bytes().u32(70000), "netflow.cs-packets", "70000"},  // uint64 term from 4 bytes
        {7, Bytes().u16(8080), "flow.c-port", "8080"},           // uint32 term from 2 bytes
        {4, Bytes().u64(1), "ip.protoid", "<none>"},             // 8 bytes do not fit uint32
        {56, Bytes().raw({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), "flow.c-mac", "00:1a:2b:3c:4d:5e"},
        {95, Bytes().raw({3, 0, 80}), "netflow.app-tag", "IANA-L4 : 0050"},
        {82, Bytes().text("ge-0/0/1"), "netflow.if-name", "ge-0/0/1"},
    };
    for (const Case& c : cases) {
        factory.create(event, vocab.findTerm("netflow.event"));
        field(0, c.id, c.bytes);
        EXPECT_EQ(value(vocab, event, c.term), c.expected) << "element " << c.id;
    }
    // Application ids without an engine are kept as they came.
    for (const Bytes& raw : {Bytes().raw({0, 0, 80}), Bytes().raw({3})}) {
        factory.create(event, vocab.findTerm("netflow.event"));
        field(0, 95, raw);
        EXPECT_EQ(value(vocab, event, "netflow.app-tag"), std::string(raw.b.begin(), raw.b.end()));
    }
}

TEST_F(Mapping, UnmappedElementsBecomeKeyAndHex) {
    configure();
    field(9, 1234, Bytes().raw({0xab, 0x01}));
    field(0, 460, Bytes().raw({0x02}));
    EXPECT_EQ(values(vocab, event, "netflow.elements"),
              (std::vector<std::string>{"9.1234 : ab01", "UNKNOWN : 02"}));
}

TEST_F(Mapping, ConfiguredMappingsFirstWinsAndBuiltInsStay) {
    configure(element("", "460", "custom.count") + element("", "460", "flow.c-port") +
              element("0", "45003", "custom.count") + element("", "abc", "custom.count") +
              element("", "461", "no.such.term") + element("", "462", "custom.addr", "ipaddress") +
              element("9", "77", "custom.addr", "weird"));
    field(0, 460, Bytes().u16(5));
    EXPECT_EQ(value(vocab, event, "custom.count"), "5");
    EXPECT_EQ(value(vocab, event, "flow.c-port"), "<none>");
    EXPECT_EQ(decoder.getElementVocabTerm(0, 45003), vocab.findTerm("netflow.nbar-app-host"));
    EXPECT_EQ(decoder.getElementVocabTerm(0, 461), 0u);
    field(0, 462, Bytes().raw({0xfe, 0x80}).zeros(13).u8(2));
    EXPECT_EQ(value(vocab, event, "custom.addr"), "fe80::2");

    // ids that are no 16-bit number are ignored (the first once overflowed
    // the conversion's arithmetic)
    configure(element("", "1 00000", "custom.count") + element("", "70000", "custom.count"));
    EXPECT_EQ(decoder.getElementVocabTerm(0, 0), 0u);
    EXPECT_EQ(decoder.getElementVocabTerm(0, 70000 & 0xffff), 0u);

    flowtest::XmlDoc bad("<Netflow>" + element("abc", "460", "custom.count") + "</Netflow>");
    EXPECT_THROW(decoder.setConfig(vocab, bad.first()), boost::bad_lexical_cast);
}

TEST_F(Mapping, ProprietaryElements) {
    configure();
    // Application host: engine 3, selector 80, sub-field 13314, value "abc".
    Bytes host = Bytes().u8(3).u8(0).u16(80).u16(13314).text("abc");
    field(9, 12235, host);
    EXPECT_EQ(value(vocab, event, "netflow.nbar-http-host-name"), "abc");
    field(9, 12235, Bytes().u8(3).u8(0).u16(81).u16(1).text("x"));
    EXPECT_EQ(value(vocab, event, "netflow.nbar-app-host"), "3.81.1 : x");

    field(0, 41000, Bytes().zeros(23));
    EXPECT_EQ(value(vocab, event, "netflow.nbar-qos-policy"), "<none>");
    field(9, 8232, Bytes().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6));
    EXPECT_EQ(values(vocab, event, "netflow.nbar-qos-policy"),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));

    field(9, 9357, Bytes().text("/a").u8(0).u16(5).text("/b").u8(0).u16(7).text("/c").u8(0).u8(1));
    EXPECT_EQ(values(vocab, event, "netflow.nbar-uri-stats"), (std::vector<std::string>{"/a : 5", "/b : 7"}));
}
