#include <ferrowind/Reactor.hpp>
#include <ferrowind/YajlGen.hpp>

#include "core/support/LogCapture.hpp"
#include "core/support/RulesFixture.hpp"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <expect_throw.hpp>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ferrowind;

namespace {

class TestReactor : public Reactor {
public:
    TestReactor() { setLogger(log4cplus::Logger::getInstance("stream.TestReactor")); }
    // Fails on events of type 99.
    void process(const EventPtr& event) override {
        if (event->getType() == 99) throw std::runtime_error("cannot take 99");
        deliverEvent(event);
    }
    // A change that makes another change inside itself, as the capture reactor does.
    void setConfig(const Vocabulary& vocabulary, xmlNode* config) override {
        WriteLock lock(*this);
        Reactor::setConfig(vocabulary, config);
        clearConnections();
    }
};

class ReactorTest : public testing::Test {
protected:
    ReactorTest() { reactor.setId("r1"); }

    EventPtr event(Vocabulary::TermRef type = 1) {
        EventPtr e;
        factory.create(e, type);
        return e;
    }
    Reactor::EventHandler recordAs(const std::string& name) {
        return [this, name](EventPtr e) { seen.push_back(name + ":" + std::to_string(e->getType())); };
    }
    void configure(Reactor& r, const std::string& inner) {
        const std::string text = "<Reactor>" + inner + "</Reactor>";
        std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
            xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NOBLANKS),
            xmlFreeDoc);
        r.setConfig(vocabulary, xmlDocGetRootElement(doc.get())->children);
    }

    Vocabulary vocabulary;
    EventFactory factory;
    TestReactor reactor;
    std::vector<std::string> seen;
};

}  // namespace

TEST_F(ReactorTest, StoppedReactorDropsEventsUncounted) {
    reactor.addConnection("a", recordAs("a"));
    reactor(event());
    EXPECT_EQ(0u, reactor.getEventsIn());
    EXPECT_TRUE(seen.empty());
    reactor.start();
    reactor(event());
    EXPECT_EQ(1u, reactor.getEventsIn());
    EXPECT_EQ(1u, reactor.getEventsOut());
    reactor.stop();
    reactor(EventContainer{event(), event()});
    EXPECT_EQ(1u, reactor.getEventsIn());
    EXPECT_EQ((std::vector<std::string>{"a:1"}), seen);
}

TEST_F(ReactorTest, DeliversInConnectionIdOrderAndSkipsStoppedTargets) {
    TestReactor target;
    target.setId("m-target");
    target.addConnection("t", recordAs("target"));
    reactor.addConnection("b", recordAs("b"));
    reactor.addConnection("a", recordAs("a"));
    reactor.addConnection(target);
    reactor.start();

    reactor(event(2));
    EXPECT_EQ((std::vector<std::string>{"a:2", "b:2"}), seen);  // the stopped target is skipped
    seen.clear();
    target.start();
    reactor(event(3));
    EXPECT_EQ((std::vector<std::string>{"a:3", "b:3", "target:3"}), seen);
    EXPECT_EQ(1u, target.getEventsIn());

    // Connection table errors leave the table as it was.
    EXPECT_THROW_MESSAGE(reactor.addConnection("a", recordAs("other")), Reactor::AlreadyConnectedException,
                         "Reactor is already connected: a");
    EXPECT_THROW(reactor.addConnection(target), Reactor::AlreadyConnectedException);
    EXPECT_THROW_MESSAGE(reactor.removeConnection("zz"), Reactor::ConnectionNotFoundException,
                         "Tried removing an unknown connection: zz");
    reactor.removeConnection("b");
    seen.clear();
    reactor(event(4));
    EXPECT_EQ((std::vector<std::string>{"a:4", "target:4"}), seen);

    reactor.clearConnections();
    reactor(event(5));
    EXPECT_EQ(4u, reactor.getEventsOut());  // counted out also without connections
    EXPECT_EQ(4u, reactor.getEventsIn());
}

TEST_F(ReactorTest, ConfigurationWorkspaceAndQueueFlag) {
    configure(reactor,
              "<Name>n</Name><Workspace>Capture</Workspace><QueueEventDelivery>true</QueueEventDelivery>");
    EXPECT_EQ("Capture", reactor.getWorkspace());
    EXPECT_TRUE(reactor.getQueueEventDelivery());
    for (const char* text : {"True", "TRUE", "1", ""}) {
        configure(reactor, std::string("<Workspace>w</Workspace><QueueEventDelivery>") + text +
                               "</QueueEventDelivery>");
        EXPECT_FALSE(reactor.getQueueEventDelivery()) << text;
    }
    configure(reactor, "<Workspace>w</Workspace><QueueEventDelivery>true</QueueEventDelivery>");
    EXPECT_THROW_MESSAGE(
        configure(reactor, "<Name>renamed</Name><QueueEventDelivery>false</QueueEventDelivery>"),
        Reactor::MissingWorkspaceException, "Reactor configuration missing required Workspace parameter: r1");
    EXPECT_EQ("renamed", reactor.getName());
    EXPECT_EQ("", reactor.getWorkspace());
    EXPECT_TRUE(reactor.getQueueEventDelivery());  // kept

    // Without a scheduler a queued delivery is made directly rather than lost.
    reactor.addConnection("a", recordAs("a"));
    configure(reactor, "<Workspace>w</Workspace><QueueEventDelivery>true</QueueEventDelivery>");
    EXPECT_TRUE(seen.empty());
    reactor.addConnection("a", recordAs("a"));  // the nested change above cleared the table
    reactor.start();
    reactor(event());
    EXPECT_EQ((std::vector<std::string>{"a:1"}), seen);
}

TEST_F(ReactorTest, FailingEventEndsAVectorAndIsLoggedOnce) {
    testsupport::LogCapture log("stream.TestReactor");
    reactor.addConnection("a", recordAs("a"));
    reactor.start();
    EXPECT_THROW(reactor(EventContainer{event(1), event(99), event(3)}), std::runtime_error);
    EXPECT_EQ((std::vector<std::string>{"a:1"}), seen);
    EXPECT_EQ(2u, reactor.getEventsIn());
    EXPECT_EQ((std::vector<std::string>{"ERROR reactor_id: r1 - cannot take 99 - rethrowing"}), log.lines());

    // A throwing handler ends the delivery of that event.
    reactor.addConnection("b", [](EventPtr) { throw std::logic_error("handler failed"); });
    reactor.addConnection("c", recordAs("c"));
    EXPECT_THROW(reactor(event(7)), std::logic_error);
    EXPECT_EQ((std::vector<std::string>{"a:1", "a:7"}), seen);
}

TEST_F(ReactorTest, StatisticsAsXmlAndJson) {
    reactor.start();
    for (int i = 0; i < 5; ++i) {
        try {
            reactor(event(i < 3 ? 1 : 99));
        } catch (const std::runtime_error&) {
        }
    }
    // 5 in, 3 out: the two events of type 99 failed.
    std::ostringstream xml;
    reactor.query(xml, {}, {});
    EXPECT_EQ(
        "<Reactor id=\"r1\">\n<Running>true</Running>\n<EventsIn>5</EventsIn>\n<EventsOut>3</EventsOut>\n"
        "</Reactor>\n",
        xml.str());

    YajlGen gen;
    gen.mapOpen();
    reactor.emitStats(gen);
    gen.mapClose();
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    EXPECT_EQ(R"({"id":"r1","running":true,"eventsIn":5,"eventsOut":3})",
              std::string(reinterpret_cast<const char*>(buf), len));

    TestReactor odd;
    odd.setId("a\"<b>");
    std::ostringstream escaped;
    odd.writeBeginReactorXML(escaped);
    EXPECT_EQ("<Reactor id=\"a&quot;&lt;b&gt;\">\n", escaped.str());
}

TEST_F(ReactorTest, StartOutRunningFromConfiguration) {
    const auto element = [](const std::string& text) {
        return std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>(
            xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0), xmlFreeDoc);
    };
    EXPECT_FALSE(reactor.startOutRunning(nullptr, true));
    auto doc = element("<Reactor><Running>True</Running></Reactor>");
    EXPECT_FALSE(reactor.startOutRunning(xmlDocGetRootElement(doc.get()), true));
    doc = element("<Reactor><Running>true</Running></Reactor>");
    EXPECT_TRUE(reactor.startOutRunning(xmlDocGetRootElement(doc.get()), false));
    EXPECT_FALSE(reactor.isRunning());
    EXPECT_TRUE(reactor.startOutRunning(xmlDocGetRootElement(doc.get()), true));
    EXPECT_TRUE(reactor.isRunning());
}
