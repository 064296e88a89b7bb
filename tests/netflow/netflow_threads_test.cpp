// The collector's moving parts: data handlers and their decoder queues and
// threads, UDP receivers on loopback, and the manager as a reactor.
#include "flow_test_support.hpp"

#include "core/support/LogCapture.hpp"

#include <netflow/NetflowDecoder.hpp>
#include <netflow/NetflowManager.hpp>

#include <ferrowind/YajlGen.hpp>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <yajl/yajl_gen.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace flowtest;
using boost::asio::ip::udp;

namespace {

std::string receiver(const std::string& options) {
    return "<NetflowReceiver>" + options + "</NetflowReceiver>";
}

Bytes v5Datagram(unsigned records = 1) {
    Bytes b;
    b.u16(5).u16(records).u32(10000).u32(1700000000).u32(0).u32(1).u32(0);
    for (unsigned i = 0; i < records; ++i) {
        b.raw({10, 0, 0, 1}).raw({10, 0, 0, 2}).zeros(4).u16(1).u16(2).u32(3).u32(400).u32(1000).u32(2000);
        b.u16(1234).u16(80).u8(0).u8(2).u8(6).u8(0).zeros(8);
    }
    return b;
}

std::string statsOf(const ferrowind::YajlGen& gen) {
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    return std::string(reinterpret_cast<const char*>(buf), len);
}

// Collects the events a reactor delivers.
struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ferrowind::EventPtr> events;
    void operator()(const ferrowind::EventPtr& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
        cv.notify_all();
    }
    bool waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
    }
};

void sendTo(const std::string& address, std::uint16_t port, const Bytes& datagram) {
    boost::asio::io_context io;
    const auto to = udp::endpoint(boost::asio::ip::make_address(address), port);
    udp::socket socket(io, to.protocol());
    socket.send_to(boost::asio::buffer(datagram.b), to);
}

log4cplus::Logger testLogger() { return log4cplus::Logger::getInstance("stream.NetflowReceiver"); }

}  // namespace

TEST(DataHandler, FullQueuesDropOnlyTheExcess) {
    Vocabulary vocab = makeVocabulary();
    struct Case {
        const char* threads;
        const char* queue;
        unsigned burst;
        std::uint64_t dropped;
    };
    for (const Case c : {Case{"1", "2", 5, 3}, Case{"2", "2", 5, 1}, Case{"1", "0", 3, 3}}) {
        flowtest::XmlDoc doc("<r><NetflowDecoder>netflow</NetflowDecoder><NetflowDecodingThreads>" +
                             std::string(c.threads) + "</NetflowDecodingThreads><NetflowDecodingQueueSize>" +
                             c.queue + "</NetflowDecodingQueueSize></r>");
        DataHandler handler(testLogger());
        handler.setConfig(vocab, doc.first(), nullptr);
        const Bytes d = v5Datagram();
        // Decoders not started: nothing drains the queues.
        for (unsigned i = 0; i < c.burst; ++i) handler.asyncProcessData("10.0.0.9", d.len(), d.data());
        EXPECT_EQ(handler.getDropped(), c.dropped) << c.threads << " x " << c.queue;
    }
}

// A full queue's drops are counted one by one but reported at most once in
// six seconds, each report with the total since the handler was built.
TEST(DataHandler, DropMessageIsRateLimitedAndCarriesTheTotal) {
    Vocabulary vocab = makeVocabulary();
    flowtest::XmlDoc doc(
        "<r><NetflowDecoder>netflow</NetflowDecoder><NetflowDecodingQueueSize>1</NetflowDecodingQueueSize></"
        "r>");
    DataHandler handler(testLogger());
    handler.setConfig(vocab, doc.first(), nullptr);
    testsupport::LogCapture log("stream.NetflowReceiver");
    auto reports = [&] {
        std::vector<std::string> out;
        for (const std::string& line : log.lines())
            if (line.find("Netflow processing queues are full") != std::string::npos) out.push_back(line);
        return out;
    };
    const Bytes d = v5Datagram();
    // Decoders not started: the first datagram fills the queue, the rest drop.
    for (int i = 0; i < 5; ++i) handler.asyncProcessData("10.0.0.9", d.len(), d.data());
    EXPECT_EQ(handler.getDropped(), 4u);
    EXPECT_EQ(reports(),
              (std::vector<std::string>{
                  "ERROR Netflow processing queues are full for NetflowReceiver #0. Dropped 1 packets"}));
    std::this_thread::sleep_for(std::chrono::seconds(7));
    handler.asyncProcessData("10.0.0.9", d.len(), d.data());
    handler.asyncProcessData("10.0.0.9", d.len(), d.data());
    EXPECT_EQ(handler.getDropped(), 6u);
    const auto after = reports();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], "ERROR Netflow processing queues are full for NetflowReceiver #0. Dropped 5 packets");
}

TEST(DataHandler, ConfigurationErrors) {
    Vocabulary vocab = makeVocabulary();
    auto configure = [&](const std::string& options) {
        flowtest::XmlDoc doc("<r>" + options + "</r>");
        DataHandler handler(testLogger());
        handler.setConfig(vocab, doc.first(), nullptr);
    };
    EXPECT_THROW(configure(""), DataHandler::DataHandlerEmptyDecoderException);
    EXPECT_THROW(configure("<NetflowDecoder>SFLOW</NetflowDecoder>"),
                 DataHandler::DataHandlerInvalidDecoderException);
    EXPECT_THROW(
        configure("<NetflowDecoder>sflow</NetflowDecoder><NetflowDecodingThreads>0</NetflowDecodingThreads>"),
        DataHandler::DataHandlerInputConfigException);
    EXPECT_THROW(
        configure("<NetflowDecoder>sflow</NetflowDecoder><NetflowDecodingThreads>x</NetflowDecodingThreads>"),
        boost::bad_lexical_cast);
    for (const auto& [text, expected] :
         {std::pair<const char*, unsigned>{"30", 3600}, {"20000", 3600}, {"60", 60}, {"14400", 14400}}) {
        configure(std::string("<NetflowDecoder>netflow</NetflowDecoder><NetflowDecodingTemplateExpiry>") +
                  text + "</NetflowDecodingTemplateExpiry>");
        EXPECT_EQ(NetFlowDecoder::m_netflow_template_expiry.load(), expected) << text;
    }
    NetFlowDecoder::m_netflow_template_expiry.store(3600);
}

TEST(DataReceiver, ConfigurationOptions) {
    auto configure = [](const std::string& options) {
        flowtest::XmlDoc doc("<r>" + options + "</r>");
        auto r = std::make_shared<DataReceiver>(testLogger());
        r->setConfig(doc.first());
        return r;
    };
    EXPECT_THROW(configure("<NetflowReceiverPort>abc</NetflowReceiverPort>"),
                 DataReceiver::DataReceiverInvalidPortException);
    EXPECT_THROW(configure(""), DataReceiver::DataReceiverInvalidPortException);
    for (const char* protocol : {"UDP", "tcp"}) {
        EXPECT_THROW(
            configure(std::string("<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverProtocol>") +
                      protocol + "</NetflowReceiverProtocol>"),
            DataReceiver::DataReceiverInvalidProtocolException);
    }
    EXPECT_THROW(configure("<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverAddress>nowhere</"
                           "NetflowReceiverAddress>"),
                 DataReceiver::DataReceiverInputConfigException);
    EXPECT_EQ(configure("<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverBufferSize>1000</"
                        "NetflowReceiverBufferSize>")
                  ->getBufferSize(),
              65536u);
    EXPECT_EQ(configure("<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverBufferSize>2000000</"
                        "NetflowReceiverBufferSize>")
                  ->getBufferSize(),
              1048576u);
    EXPECT_EQ(configure("<NetflowReceiverPort>0</NetflowReceiverPort>")->getBufferSize(), 0u);
    const std::pair<const char*, std::set<std::string>> filters[] = {
        {"10.0.0.1,10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
        {",,10.0.0.1,", {"10.0.0.1"}},
        {"10.0.0.1, 10.0.0.2", {"10.0.0.1", " 10.0.0.2"}},
    };
    for (const auto& [text, expected] : filters) {
        EXPECT_EQ(
            configure(std::string("<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverFilter>") +
                      text + "</NetflowReceiverFilter>")
                ->getFilter(),
            expected);
    }
}

TEST(NetflowManager, DeliversEventsFromLoopbackExporters) {
    Vocabulary vocab = makeVocabulary();
    NetflowManager manager;
    manager.setId("netflow-test");
    Sink sink;
    manager.addConnection("sink", [&sink](ferrowind::EventPtr e) { sink(e); });
    flowtest::XmlDoc doc(
        "<Netflow>" +
        receiver(
            "<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverAddress>127.0.0.1</"
            "NetflowReceiverAddress>"
            "<NetflowDecoder>netflow</NetflowDecoder><NetflowDecodingThreads>2</NetflowDecodingThreads>") +
        receiver(
            "<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverAddress>::</NetflowReceiverAddress>"
            "<NetflowReceiverFilter>::ffff:127.0.0.1</NetflowReceiverFilter><NetflowDecoder>netflow</"
            "NetflowDecoder>") +
        receiver("<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverAddress>127.0.0.1</"
                 "NetflowReceiverAddress>"
                 "<NetflowReceiverFilter>10.1.1.1</NetflowReceiverFilter><NetflowDecoder>netflow</"
                 "NetflowDecoder>") +
        "</Netflow>");
    manager.setConfig(vocab, doc.first());
    manager.start();
    ASSERT_EQ(manager.receivers().size(), 3u);
    const Bytes three = v5Datagram(3);
    sendTo("127.0.0.1", manager.receivers()[0]->getListener()->getLocalPort(), three);
    sendTo("127.0.0.1", manager.receivers()[0]->getListener()->getLocalPort(), v5Datagram(1));
    sendTo("127.0.0.1", manager.receivers()[1]->getListener()->getLocalPort(), v5Datagram(1));
    sendTo("127.0.0.1", manager.receivers()[2]->getListener()->getLocalPort(), v5Datagram(1));  // filtered
    ASSERT_TRUE(sink.waitFor(5));
    std::set<std::string> exporters;
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        for (const auto& e : sink.events) exporters.insert(value(vocab, e, "netflow.exporterIPAddress"));
        EXPECT_EQ(value(vocab, sink.events[0], "flow.c-ip"), "10.0.0.1");
    }
    EXPECT_EQ(exporters, (std::set<std::string>{"127.0.0.1", "::ffff:127.0.0.1"}));
    EXPECT_EQ(manager.getEventsIn(), 5u);
    EXPECT_EQ(manager.receivers()[2]->getReceivedBytes(), 0u);

    ferrowind::YajlGen gen;
    ferrowind::YajlGen::validateStatus(gen.mapOpen());
    manager.emitStats(gen);
    ferrowind::YajlGen::validateStatus(gen.mapClose());
    const std::string stats = statsOf(gen);
    EXPECT_NE(stats.find("\"id\":\"netflow-test\",\"running\":true,\"eventsIn\":5,\"eventsOut\":5"),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("\"NetflowReceivers\":[{\"id\":0,\"running\":true,\"recvdBytes\":240}"),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("\"NetflowDataHandlers\":[{\"id\":0,\"droppedPackets\":0,\"NetflowDecoders\":[{"
                         "\"name\":\"Netflow\",\"processedRecords\":"),
              std::string::npos)
        << stats;

    manager.stop();
    EXPECT_TRUE(manager.receivers().empty());
    // Nothing is delivered once stopped.
    manager.sendEvents(sink.events);
    EXPECT_EQ(manager.getEventsIn(), 5u);
}

TEST(NetflowManager, ReceiverElementsAndThreads) {
    Vocabulary vocab = makeVocabulary();
    NetflowManager manager;
    flowtest::XmlDoc none("<Netflow><NetflowElement/></Netflow>");
    manager.setConfig(vocab, none.first());
    EXPECT_NO_THROW(manager.start());
    EXPECT_TRUE(manager.isRunning());

    // setConfig stops the manager; the new pairs run after start.
    const std::string options =
        "<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverAddress>127.0.0.1"
        "</NetflowReceiverAddress><NetflowDecoder>sflow</NetflowDecoder>";
    flowtest::XmlDoc doc("<Netflow>" +
                         receiver(options + "<NetflowReceiverThreads>2</NetflowReceiverThreads>") +
                         receiver(options + "<NetflowReceiverThreads>0</NetflowReceiverThreads>") +
                         receiver(options) + "</Netflow>");
    manager.setConfig(vocab, doc.first());
    EXPECT_FALSE(manager.isRunning());
    ASSERT_EQ(manager.receivers().size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(manager.receivers()[i]->getId(), i);
        EXPECT_EQ(manager.handlers()[i]->getId(), i);
    }
    manager.start();
    for (const auto& r : manager.receivers()) EXPECT_TRUE(r->isRunning());
    manager.stop();
}

TEST(NetflowManager, NoReceiverStartsWhenNoneCanBind) {
    Vocabulary vocab = makeVocabulary();
    NetflowManager manager;
    flowtest::XmlDoc doc(
        "<Netflow>" +
        receiver("<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverAddress>192.0.2.77"
                 "</NetflowReceiverAddress><NetflowDecoder>netflow</NetflowDecoder>") +
        "</Netflow>");
    manager.setConfig(vocab, doc.first());
    try {
        manager.start();
        FAIL() << "no exception";
    } catch (const NetflowManager::NetflowManagerNoReceiversStartedException& e) {
        EXPECT_STREQ(e.what(), "NetflowManager - Unable to start any Netflow Receivers");
    }
    manager.stop();
}

// Several receiving threads of one element bind the same port side by side;
// the kernel spreads exporters over their sockets and nothing is lost.
TEST(NetflowManager, ReceiverThreadsShareOnePort) {
    std::uint16_t port = 0;
    {
        boost::asio::io_context io;
        udp::socket probe(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    Vocabulary vocab = makeVocabulary();
    NetflowManager manager;
    Sink sink;
    manager.addConnection("sink", [&sink](ferrowind::EventPtr e) { sink(e); });
    flowtest::XmlDoc doc("<Netflow>" +
                         receiver("<NetflowReceiverPort>" + std::to_string(port) +
                                  "</NetflowReceiverPort><NetflowReceiverAddress>127.0.0.1</"
                                  "NetflowReceiverAddress><NetflowReceiverThreads>2</NetflowReceiverThreads>"
                                  "<NetflowDecoder>netflow</NetflowDecoder>") +
                         "</Netflow>");
    manager.setConfig(vocab, doc.first());
    manager.start();
    ASSERT_EQ(manager.receivers().size(), 2u);
    for (const auto& r : manager.receivers()) {
        EXPECT_TRUE(r->isRunning());
        EXPECT_EQ(r->getListener()->getLocalPort(), port);
    }
    // Each datagram from a socket of its own: the kernel picks a receiver by
    // the sender's address and port.
    const Bytes d = v5Datagram();
    const std::size_t exporters = 64;
    for (std::size_t i = 0; i < exporters; ++i) sendTo("127.0.0.1", port, d);
    ASSERT_TRUE(sink.waitFor(exporters));
    const std::uint64_t first = manager.receivers()[0]->getReceivedBytes();
    const std::uint64_t second = manager.receivers()[1]->getReceivedBytes();
    EXPECT_EQ(first + second, exporters * d.size());
    EXPECT_GT(first, 0u);
    EXPECT_GT(second, 0u);
    manager.stop();
}

// After the decoder thread has idled long enough to back off fully, a new
// datagram still becomes an event: the thread wakes for it, every time.
TEST(NetflowManager, DatagramAfterIdleBecomesAnEvent) {
    Vocabulary vocab = makeVocabulary();
    NetflowManager manager;
    Sink sink;
    manager.addConnection("sink", [&sink](ferrowind::EventPtr e) { sink(e); });
    flowtest::XmlDoc doc(
        "<Netflow>" +
        receiver("<NetflowReceiverPort>0</NetflowReceiverPort><NetflowReceiverAddress>127.0.0.1</"
                 "NetflowReceiverAddress><NetflowDecoder>netflow</NetflowDecoder>") +
        "</Netflow>");
    manager.setConfig(vocab, doc.first());
    manager.start();
    const std::uint16_t port = manager.receivers()[0]->getListener()->getLocalPort();
    for (std::size_t round = 1; round <= 3; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // idle: the pause has reached its longest
        sendTo("127.0.0.1", port, v5Datagram());
        ASSERT_TRUE(sink.waitFor(round)) << "round " << round;
    }
    manager.stop();
}
