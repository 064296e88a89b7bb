// The DPI counters in the statistics: after the dnsmasq capture, the engine's DNS
// flows and the handler's DNS events appear, with the same numbers in JSON and XML.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/DpiStatistics.hpp>

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>

namespace dpi_statistics_test {

using namespace l3test;

DpiProtocolStatistics statisticsOf(int id) {
    for (const auto& s : dpiStatistics())
        if (s.id == id) return s;
    return {};
}

DpiProtocolStatistics dnsStatistics() { return statisticsOf(32); }

std::string statisticsJson() {
    ferrowind::YajlGen gen;
    ferrowind::YajlGen::validateStatus(gen.mapOpen());
    emitDpiStatistics(gen);
    ferrowind::YajlGen::validateStatus(gen.mapClose());
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    return std::string(reinterpret_cast<const char*>(buf), len);
}

// The text of <Protocol name="dns"><NAME> (or of its <Handler><NAME> when `handler`).
std::string xmlCount(const std::string& xml, const char* name, bool handler) {
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET),
        xmlFreeDoc);
    if (!doc) return "unparsable";
    for (xmlNode* p = xmlDocGetRootElement(doc.get())->children; p; p = p->next) {
        if (p->type != XML_ELEMENT_NODE) continue;
        std::unique_ptr<xmlChar, void (*)(void*)> protocol(xmlGetProp(p, BAD_CAST "name"), xmlFree);
        if (!protocol || std::string(reinterpret_cast<char*>(protocol.get())) != "dns") continue;
        xmlNode* parent = p;
        if (handler)
            for (xmlNode* c = p->children; c; c = c->next)
                if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "Handler")) parent = c;
        for (xmlNode* c = parent->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || !xmlStrEqual(c->name, BAD_CAST name)) continue;
            std::unique_ptr<xmlChar, void (*)(void*)> text(xmlNodeGetContent(c), xmlFree);
            return reinterpret_cast<char*>(text.get());
        }
    }
    return "absent";
}

TEST(DpiStatisticsTest, EngineAndHandlerCountersOfTheCaptureInJsonAndXml) {
    const DpiProtocolStatistics before = dnsStatistics();
    auto proxy = makeProxy({"dns.event"});
    proxy->setProcessorCount(2);
    const Replay replayed = replay(sourceFile("tests/dpi/captures/dns_dnsmasq.pcap"), proxy);
    std::uint64_t dnsFlows = 0;
    for (const auto& flow : replayed.flows) dnsFlows += flow->stack.ends_with(":dns");
    const std::uint64_t events = ofType(replayed.events, "dns.event").size();
    ASSERT_EQ(11u, events);

    // The counters are process-wide: compare what this replay added.
    const DpiProtocolStatistics after = dnsStatistics();
    EXPECT_EQ("dns", after.name);
    EXPECT_EQ(dnsFlows, after.flows - before.flows);
    EXPECT_GT(after.messages - before.messages, 0u);
    EXPECT_GT(after.attributes - before.attributes, after.messages - before.messages);
    EXPECT_EQ(0u, after.errors - before.errors);
    ASSERT_TRUE(after.hasHandler);
    EXPECT_EQ(events, after.handlerEvents - before.handlerEvents);
    EXPECT_EQ(dnsFlows, after.handlerFlows - before.handlerFlows);
    EXPECT_GT(after.handlerAttributes - before.handlerAttributes, 0u);

    const std::string json = statisticsJson();
    const std::string entry =
        R"({"id":32,"name":"dns","flows":)" + std::to_string(after.flows) + R"(,"attributes":)" +
        std::to_string(after.attributes) + R"(,"messages":)" + std::to_string(after.messages) +
        R"(,"giveUps":)" + std::to_string(after.giveUps) + R"(,"errors":)" + std::to_string(after.errors) +
        R"(,"handler":{"flows":)" + std::to_string(after.handlerFlows) + R"(,"attributes":)" +
        std::to_string(after.handlerAttributes) + R"(,"events":)" + std::to_string(after.handlerEvents) +
        R"(,"errors":)" + std::to_string(after.handlerErrors) + "}}";
    EXPECT_TRUE(json.starts_with(R"({"protocols":[)")) << json;
    EXPECT_NE(json.find(entry), std::string::npos) << json;

    std::ostringstream xml;
    writeDpiStatisticsXML(xml);
    EXPECT_EQ(std::to_string(after.flows), xmlCount(xml.str(), "Flows", false)) << xml.str();
    EXPECT_EQ(std::to_string(after.messages), xmlCount(xml.str(), "Messages", false));
    EXPECT_EQ(std::to_string(after.giveUps), xmlCount(xml.str(), "GiveUps", false));
    EXPECT_EQ(std::to_string(after.handlerEvents), xmlCount(xml.str(), "Events", true)) << xml.str();
    EXPECT_EQ(std::to_string(after.handlerErrors), xmlCount(xml.str(), "Errors", true));
}

// A handler is handed a subset of what the engine reports for its protocol, each attribute
// once: its count can never pass the engine's.
TEST(DpiStatisticsTest, HandlerCountsEachAttributeOnce) {
    const struct {
        int id;
        const char* capture;
        const char* event;
    } cases[] = {{32, "tests/dpi/captures/dns_dnsmasq.pcap", "dns.event"},
                 {67, "tests/http/http_nginx.pcap", "http.event"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        const DpiProtocolStatistics before = statisticsOf(c.id);
        auto proxy = makeProxy({c.event});
        const Replay replayed = replay(sourceFile(c.capture), proxy);
        ASSERT_FALSE(ofType(replayed.events, c.event).empty());
        const DpiProtocolStatistics after = statisticsOf(c.id);
        ASSERT_TRUE(after.hasHandler);
        EXPECT_GT(after.handlerAttributes - before.handlerAttributes, 0u);
        EXPECT_LE(after.handlerAttributes - before.handlerAttributes, after.attributes - before.attributes);
    }
}

}  // namespace dpi_statistics_test
