// The engine binding, the DPI plugin and the handler registry, with the real
// engine and packet records built by hand.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/DnsProtocolHandler.hpp>
#include <qosmos/HttpProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <expect_throw.hpp>

#include <libxml/parser.h>
#include <boost/lexical_cast.hpp>

#include <gtest/gtest.h>

namespace plugin_test {

using namespace qosmos::handlers;

using namespace l3test;

const std::string kQuery =
    std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + std::string(
                                                                              "\x01"
                                                                              "a\x07"
                                                                              "example\x00\x00\x01\x00\x01",
                                                                              15);
const std::string kResponse =
    std::string("\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 12) +
    std::string(
        "\x01"
        "a\x07"
        "example\x00\x00\x01\x00\x01",
        15) +
    std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x00\x00\x05", 16);
const std::string kHttp = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
// A TLS record opening a client hello: SSL is only classified.
const std::string kTlsHello("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10);

// A packet of a session between 10.0.0.1:40000 and 10.0.0.2:port.
struct Packet {
    Packet(unsigned char transport, const std::string& payload, bool fromClient = true,
           std::uint16_t port = 53)
        : fake(transport == 6 ? SESSION_TYPE_TCP : SESSION_TYPE_UDP,
               ipv4(transport, header(transport, payload.size(), fromClient, port))) {
        fake.bytes[12] = fake.bytes[16] = 10;
        fake.bytes[15] = fromClient ? 1 : 2;
        fake.bytes[19] = fromClient ? 2 : 1;
        fake.bytes.insert(fake.bytes.end(), payload.begin(), payload.end());
        fake.pkt.ip_hdr = fake.bytes.data();
        if (transport == 6) fake.pkt.tcp_hdr = fake.bytes.data() + 20;
        if (transport == 17) fake.pkt.udp_hdr = fake.bytes.data() + 20;
        data = reinterpret_cast<const char*>(fake.bytes.data()) + fake.bytes.size() - payload.size();
        length = payload.size();
    }
    static std::vector<unsigned char> header(unsigned char transport, std::size_t, bool fromClient,
                                             std::uint16_t port) {
        std::vector<unsigned char> h(transport == 6 ? 20 : 8, 0);
        const std::uint16_t client = 40000, src = fromClient ? client : port,
                            dst = fromClient ? port : client;
        h[0] = static_cast<unsigned char>(src >> 8), h[1] = static_cast<unsigned char>(src);
        h[2] = static_cast<unsigned char>(dst >> 8), h[3] = static_cast<unsigned char>(dst);
        if (transport == 6) h[12] = 0x50;
        return h;
    }
    FakePacket fake;
    const char* data;
    std::size_t length;
};

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = makeProxy({"dns.event"});  // configures the DPI plugin's classes as the program does
        plugin->setProcessorCount(1);
    }
    ferrowind::EventContainer send(QosmosProtocol& p, const Packet& packet, bool fromClient = true) {
        ferrowind::EventContainer events;
        boost::system::error_code ec;
        EXPECT_TRUE(p.readNext(fromClient, packet.data, packet.length,
                               const_cast<DSSL_Pkt*>(&packet.fake.pkt), at(0), at(0), events, ec) == true);
        return events;
    }
    std::shared_ptr<L3ProtocolProxy> plugin;
};

TEST_F(PluginTest, EngineStartsOnceWithAtLeastTwoWorkers) {
    EXPECT_TRUE(QosmosDpiManager::running());
    EXPECT_GE(QosmosDpiManager::workerCount(), 2u);
    qmdpi_engine* engine = QosmosDpiManager::engine();
    QosmosDpiManager::initQmdpiEngine(7);
    EXPECT_EQ(engine, QosmosDpiManager::engine());
    EXPECT_EQ(static_cast<int>(QosmosDpiManager::workerCount()),
              qmdpi_engine_config_get(engine, "nb_workers"));
}

TEST_F(PluginTest, FlowsOfOtherTransportsGetNoEngineFlow) {
    QosmosDpiManager dpi;
    Packet sctp(132, "payload");
    EXPECT_FALSE(dpi.parsePacketData(0, true, &sctp.fake.pkt, sctp.data, sctp.length));
    EXPECT_FALSE(dpi.hasFlow());
    EXPECT_FALSE(dpi.destroyQmdpiFlow());
}

TEST_F(PluginTest, OffloadedFlowTakesNoMorePacketsUntilRenewed) {
    QosmosDpiManager dpi;
    Packet tls(6, kTlsHello, true, 443);
    ASSERT_TRUE(dpi.parsePacketData(0, true, &tls.fake.pkt, tls.data, tls.length));
    EXPECT_EQ(199, dpi.getProtoId());
    std::string path = "old";
    dpi.getProtoPath(path);
    EXPECT_EQ("ip:tcp:ssl", path);
    EXPECT_TRUE(dpi.flowCanOffload());  // SSL is only classified
    EXPECT_FALSE(dpi.parsePacketData(0, true, &tls.fake.pkt, tls.data, tls.length));
    EXPECT_FALSE(dpi.destroyQmdpiFlow());  // after an offload: nothing to end
    EXPECT_TRUE(dpi.parsePacketData(0, true, &tls.fake.pkt, tls.data, tls.length));  // a new engine flow
    EXPECT_TRUE(dpi.hasFlow());
}

TEST_F(PluginTest, RememberedPathTextFollowsEachResultsPath) {
    // One text and its memo kept over results of different paths, as a flow's plugin keeps them.
    std::string path = "old";
    QosmosDpiManager::ProtoPathMemo memo;
    // A result stays readable until the worker's next packet.
    QosmosDpiManager tlsFlow, dnsFlow, tlsAgain;
    Packet tls(6, kTlsHello, true, 443), query(17, kQuery);
    ASSERT_TRUE(tlsFlow.parsePacketData(0, true, &tls.fake.pkt, tls.data, tls.length));
    tlsFlow.updateProtoPath(path, memo);
    EXPECT_EQ("ip:tcp:ssl", path);
    ASSERT_TRUE(dnsFlow.parsePacketData(0, true, &query.fake.pkt, query.data, query.length));
    dnsFlow.updateProtoPath(path, memo);
    EXPECT_EQ("ip:udp:dns", path);
    ASSERT_TRUE(tlsAgain.parsePacketData(0, true, &tls.fake.pkt, tls.data, tls.length));
    tlsAgain.updateProtoPath(path, memo);
    EXPECT_EQ("ip:tcp:ssl", path);
    QosmosDpiManager none;  // no result yet: the text stays
    none.updateProtoPath(path, memo);
    EXPECT_EQ("ip:tcp:ssl", path);
}

TEST_F(PluginTest, CatalogueFailuresAndExceptionTexts) {
    EXPECT_STREQ("f DPI error: text", QosmosDpiManager::QmdpiException("f", "text").what());
    EXPECT_STREQ("f DPI error: ", QosmosDpiManager::QmdpiException("f", nullptr).what());
    EXPECT_STREQ("Qosmos DPI error: x", QosmosDpiManager::QmdpiException("x").what());
    QosmosAttrInfo attr;
    attr.worker = QosmosDpiManager::worker(0);
    attr.protoId = 9999;
    EXPECT_THROW_MESSAGE(QosmosDpiManager::getProtoName(attr), QosmosDpiManager::QmdpiException,
                         "qmdpi_worker_signature_get_byid for proto 9999 DPI error: not found");
    attr.protoId = 32;
    attr.attrId = 4242;
    EXPECT_THROW_MESSAGE(QosmosDpiManager::getAttrDataType(attr), QosmosDpiManager::QmdpiException,
                         "qmdpi_worker_attr_get_byid for proto 32 and attr 4242 DPI error: not found");
    EXPECT_THROW_MESSAGE(QosmosDpiManager::describeAttr(attr), QosmosDpiManager::QmdpiException,
                         "qmdpi_worker_attr_get_byid for proto 32 and attr 4242 DPI error: not found");
    EXPECT_THROW(QosmosDpiManager::regAttrInternal(32, 4242, true), QosmosDpiManager::QmdpiException);
}

TEST_F(PluginTest, DnsFlowBecomesOneEventAndUnknownFlowNone) {
    auto dns = std::static_pointer_cast<QosmosProtocol>(QosmosProtocol().clone());
    // The packets (and their session) live as long as the flow, as in the session library.
    const Packet query(17, kQuery), response(17, kResponse, false),
        garbage(17, "\x01\x02\x03 not known", true, 9999);
    EXPECT_TRUE(send(*dns, query).empty());
    auto events = send(*dns, response, false);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<std::string>{"a.example"}, texts(*events[0], "dns.query"));
    EXPECT_EQ(std::vector<std::string>{"10.0.0.5"}, texts(*events[0], "dns.host-addr"));
    EXPECT_STREQ("dns", dns->protocolName());
    EXPECT_EQ("ip:udp:dns", dns->getProtocolStack());
    EXPECT_EQ(2u, dns->context().packetCount);
    ferrowind::EventContainer rest;
    dns->close(rest, false, false);
    EXPECT_TRUE(rest.empty());

    auto other = std::static_pointer_cast<QosmosProtocol>(QosmosProtocol().clone());
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(send(*other, garbage).empty());
    EXPECT_FALSE(other->handler());
    EXPECT_STREQ("", other->protocolName());
    EXPECT_EQ("", other->getProtocolStack());
}

// Lost data reaches the engine as a gap (null data, the lost length); an engine
// that knows no gaps refuses it and the flow goes on.
TEST_F(PluginTest, GapsReachTheEngineAndTheFlowGoesOn) {
    QosmosDpiManager dpi;
    const timeval when{};
    EXPECT_FALSE(dpi.parseGap(true, 100, &when));  // no engine flow yet: nothing to tell
    const Packet query(17, kQuery), response(17, kResponse, false);
    ASSERT_TRUE(dpi.parsePacketData(0, true, &query.fake.pkt, query.data, query.length));
    // Another error first, so that a refusal is the gap's own.
    EXPECT_FALSE(
        qmdpi_worker_signature_get_byid(QosmosDpiManager::worker(0), QosmosDpiManager::bundle(), 9999));
    ASSERT_EQ(QMDPI_ENOTFOUND, qmdpi_error_get());
    const bool taken = dpi.parseGap(false, 100, &when);
    EXPECT_TRUE(taken || qmdpi_error_get() == QMDPI_EINVAL) << "the gap was never offered to the engine";
    EXPECT_TRUE(dpi.hasFlow());

    auto dns = std::static_pointer_cast<QosmosProtocol>(QosmosProtocol().clone());
    send(*dns, query);
    ferrowind::EventContainer events;
    boost::system::error_code ec;
    EXPECT_TRUE(dns->readNext(false, nullptr, 100, nullptr, at(1), at(1), events, ec) == true);
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(1u, send(*dns, response, false).size());
    EXPECT_EQ(3u, dns->context().packetCount);
}

TEST_F(PluginTest, StatisticsCountFlowsAttributesAndEventsPerTableLine) {
    const auto find = [](int id) {
        for (const auto& s : qosmos::handlers::handlerStatistics())
            if (s.id == id) return s;
        ADD_FAILURE() << "no statistics for " << id;
        return qosmos::handlers::HandlerStatistics{};
    };
    const auto before = find(32);
    EXPECT_EQ("dns.event", before.eventTerm);
    auto dns = std::static_pointer_cast<QosmosProtocol>(QosmosProtocol().clone());
    const Packet query(17, kQuery), response(17, kResponse, false);
    send(*dns, query);
    ASSERT_EQ(1u, send(*dns, response, false).size());
    ferrowind::EventContainer rest;
    dns->close(rest, false, false);
    const auto after = find(32);
    EXPECT_EQ(before.flows + 1, after.flows);
    EXPECT_LT(before.attributes + 10, after.attributes);  // both messages' fields and end marks
    EXPECT_EQ(before.events + 1, after.events);
    EXPECT_EQ(before.errors, after.errors);
}

TEST_F(PluginTest, DisabledClassGetsNoEventsAndItsAttributesAreUnregistered) {
    makeProxy({"flow.ip-event"});
    EXPECT_FALSE(DnsProtocolHandler::m_is_enabled);
    EXPECT_FALSE(DnsProtocolHandler::m_hooks_registered);
    QosmosDpiManager dpi;
    Packet query(17, kQuery);
    ASSERT_TRUE(dpi.parsePacketData(0, true, &query.fake.pkt, query.data, query.length));
    int index = 0, proto, id, len, flags;
    const char* value;
    EXPECT_NE(0,
              qmdpi_result_attr_getnext_with_index(dpi.result(), &proto, &index, &id, &value, &len, &flags));
    auto p = std::static_pointer_cast<QosmosProtocol>(QosmosProtocol().clone());
    const Packet response(17, kResponse, false);
    send(*p, query);
    EXPECT_TRUE(send(*p, response, false).empty());

    makeProxy({"dns.event"});
    EXPECT_TRUE(DnsProtocolHandler::m_hooks_registered);
}

TEST_F(PluginTest, RegistryMakesHandlersOnlyForItsProtocols) {
    ProtocolHandlerFactory registry;
    ferrowind::EventFactory factory;
    for (int id : {0, 4, 199, 99999}) EXPECT_FALSE(registry.create(id, factory)) << id;
    auto dns = registry.create(32, factory);
    ASSERT_TRUE(dns);
    EXPECT_EQ(32, dns->getId());
    EXPECT_TRUE(dynamic_cast<DnsProtocolHandler*>(dns.get()));
}

TEST_F(PluginTest, ShippedVocabularyHoldsEveryHandlerTermWithItsType) {
    EXPECT_EQ(std::vector<std::string>{}, ProtocolHandlerFactory::checkVocabulary(vocabulary()));
    ferrowind::Vocabulary changed(vocabulary());
    changed.updateTerm(ferrowind::Vocabulary::Term("dns.ttl", ferrowind::Vocabulary::TYPE_STRING));
    changed.removeTerm("dns.name");
    EXPECT_EQ(
        std::vector<std::string>({"dns.name: missing", "dns.ttl: vocabulary type 13, handler stores 6"}),
        ProtocolHandlerFactory::checkVocabulary(changed));
    ferrowind::Vocabulary missing(vocabulary());
    missing.removeTerm("dns.txt-values");
    EXPECT_THROW_MESSAGE(ProtocolHandlerFactory().setVocabulary(missing), UnknownTermException,
                         "Protocol configuration references an unknown term: dns.txt-values");
}

TEST_F(PluginTest, OptionsOfTheConfiguration) {
    ferrowind::Vocabulary v(vocabulary());
    const auto http = v.findTerm("http.event");
    const auto smtp = v.findTerm("smtp.event");
    auto configure = [&](const std::string& options) {
        const std::string xml = "<Protocol>" + options + "</Protocol>";
        xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "p.xml", nullptr, 0);
        QosmosProtocol p;
        try {
            p.setConfig(v, xmlDocGetRootElement(doc)->children);
        } catch (...) {
            xmlFreeDoc(doc);
            throw;
        }
        xmlFreeDoc(doc);
    };
    const std::string both = "<TermRef>" + std::to_string(http) + "</TermRef><TermRef>x</TermRef><TermRef>" +
                             std::to_string(smtp) + "</TermRef>";
    configure("<MaxFieldSize>77</MaxFieldSize><FileExtractRequest>" + both + "</FileExtractRequest>");
    EXPECT_EQ(77u, QosmosProtocol::m_max_field_size);
    EXPECT_TRUE(HttpProtocolHandler::m_extract_request_content_as_file &&
                QosmosProtocol::m_extract_smtp_attachments);
    EXPECT_FALSE(HttpProtocolHandler::m_extract_response_content_as_file);
    configure("<FileExtractResponse>" + both + "</FileExtractResponse>");
    EXPECT_EQ(QosmosProtocol::DEFAULT_MAX_FIELD_SIZE, QosmosProtocol::m_max_field_size);
    EXPECT_TRUE(HttpProtocolHandler::m_extract_response_content_as_file);
    EXPECT_FALSE(HttpProtocolHandler::m_extract_request_content_as_file ||
                 QosmosProtocol::m_extract_smtp_attachments);
    for (const char* bad : {"abc", "-1"})
        EXPECT_THROW(configure(std::string("<MaxFieldSize>") + bad + "</MaxFieldSize>"),
                     boost::bad_lexical_cast)
            << bad;
}

}  // namespace plugin_test

namespace plugin_test {

TEST_F(PluginTest, ShutdownTakesEveryFlowAndLaterDestructorsTouchNothing) {
    auto live = std::make_unique<QosmosDpiManager>();
    Packet query(17, kQuery);
    ASSERT_TRUE(live->parsePacketData(1, true, &query.fake.pkt, query.data, query.length));
    ASSERT_GT(qmdpi_bundle_flow_get_count(QosmosDpiManager::bundle()), 0);
    QosmosDpiManager::destroy();
    EXPECT_FALSE(QosmosDpiManager::running());
    EXPECT_EQ(0u, QosmosDpiManager::workerCount());
    EXPECT_FALSE(live->parsePacketData(1, true, &query.fake.pkt, query.data, query.length));
    live.reset();  // its engine flow went with the engine

    // Started again (the tests share one process): the classes register anew.
    DnsProtocolHandler::m_hooks_registered = false;
    plugin->setProcessorCount(2);
    EXPECT_TRUE(QosmosDpiManager::running());
    EXPECT_TRUE(DnsProtocolHandler::m_hooks_registered);
}

}  // namespace plugin_test
