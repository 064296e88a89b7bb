// The capture reactor with four processing threads, fed from committed
// captures: events and their flow terms, flow events, TLS decryption with
// keys from the key store, the memory pool, the end of the replay.
#include "core/support/LogCapture.hpp"
#include "dssl/support/tshark.hpp"
#include "support/reactor_support.hpp"

#include <ferrowind/YajlGen.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

using namespace reactortest;

namespace {

std::map<std::string, std::vector<Collected>> byFlow(const std::vector<Collected>& events) {
    std::map<std::string, std::vector<Collected>> flows;
    for (const Collected& c : events) flows[c.flow_id].push_back(c);
    return flows;
}

std::string plaintext(const std::vector<Collected>& events, unsigned dir) {
    std::string all;
    for (const Collected& c : events)
        if (c.type == "test.chunk-event" && c.dir == dir) all += c.content;
    return all;
}

}  // namespace

TEST(ReactorThreads, EventsOfEveryFlowAsTheSingleThreadedReplayMakesThem) {
    ReactorFixture f;
    testsupport::LogCapture log("stream.SnifferReactor");
    f.configure("<GenerateFlowEvents>true</GenerateFlowEvents>");
    const std::vector<std::string> files = {capture("http.pcap"), capture("dns.pcap"), capture("nc.pcap")};
    f.run(files);
    const std::vector<Collected> events = f.events();

    // The oracle: one thread, the flow handler driven directly.
    std::size_t flows = 0, chunks = 0;
    for (const std::string& file : files)
        for (const flowtest::ReplayedFlow& flow : flowtest::replayFlows(file)) {
            if (flow.type != SESSION_TYPE_IP && flow.type != SESSION_TYPE_ARP) ++flows;
            chunks += flow.events.size();
        }
    std::size_t flow_events = 0, chunk_events = 0;
    for (const Collected& c : events) {
        EXPECT_EQ(36u, c.flow_id.size());
        EXPECT_EQ(8u, c.bucket.size()) << c.type;
        if (c.type == "test.chunk-event") {
            ++chunk_events;
            EXPECT_EQ("eth.ip.tcp.chunks", c.stack);
        } else {
            ++flow_events;
            EXPECT_TRUE(c.type == "flow.tcp-event" || c.type == "flow.udp-event") << c.type;
        }
    }
    EXPECT_EQ(flows, flow_events);
    EXPECT_EQ(chunks, chunk_events);
    EXPECT_EQ(events.size(), f.reactor.getEventsOut());

    EXPECT_TRUE(log.contains("All capture devices have finished: sniffer"));
    EXPECT_FALSE(f.reactor.isRunning());
    YajlGen gen;
    yajl_gen_map_open(gen.get());
    f.reactor.emitStats(gen);
    yajl_gen_map_close(gen.get());
    const unsigned char* buf;
    size_t len;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    const std::string json(reinterpret_cast<const char*>(buf), len);
    EXPECT_NE(json.find("\"running\":false"), std::string::npos) << json;
    EXPECT_NE(json.find("\"processors\":[{\"id\":0"), std::string::npos) << json;
    // A later stop changes nothing.
    f.reactor.stop();
    EXPECT_FALSE(log.contains("Stopping network capture"));
}

TEST(ReactorThreads, FlowEventLevels) {
    struct Case {
        const char* level;
        bool some, all;
    };
    for (const Case& c : {Case{"false", false, false}, Case{"errors", true, false}, Case{"2", true, true}}) {
        SCOPED_TRACE(c.level);
        ReactorFixture f;
        f.configure(std::string("<GenerateFlowEvents>") + c.level + "</GenerateFlowEvents>");
        // rst-refused: a refused connection is not a valid flow.
        f.run({capture("http.pcap"), capture("rst-refused.pcap")});
        std::size_t flow_events = 0, flows = 0;
        for (const auto& [id, list] : byFlow(f.events())) {
            ++flows;
            for (const Collected& c2 : list)
                if (c2.type != "test.chunk-event") ++flow_events;
        }
        if (!c.some) EXPECT_EQ(0u, flow_events);
        if (c.some) EXPECT_GT(flow_events, 0u);
        if (c.all) EXPECT_EQ(flows, flow_events);
        if (c.some && !c.all) EXPECT_LT(flow_events, flows);
    }
}

TEST(ReactorThreads, DecryptsWithTheKeyStoreAndTakesANewKeyAtTheNextStart) {
    ReactorFixture f;
    const std::string file = capture("tls12-AES128-SHA.pcap");
    f.configure("");
    f.run({file});
    EXPECT_EQ(std::string::npos, plaintext(f.events(), 1).find("first line from the client"));

    f.addKey(flowtest::sourceFile("tests/dssl/ssl-captures/server.key"));
    f.configure("");  // the key flag is read with the configuration
    f.run({file});
    EXPECT_NE(std::string::npos, plaintext(f.events(), 1).find("first line from the client"));
    EXPECT_TRUE(f.reactor.haveSslKeys());
}

TEST(ReactorThreads, MemoryPoolOnAndOffGiveTheSameEvents) {
    auto contents = [](const char* pool) {
        ReactorFixture f;
        f.addKey(flowtest::sourceFile("tests/dssl/ssl-captures/server.key"));
        f.configure(std::string("<UsePacketMemoryPool>") + pool + "</UsePacketMemoryPool>");
        f.run({capture("http.pcap"), capture("nginx-tickets.pcap"), capture("dns.pcap")});
        std::multiset<std::string> out;
        for (const Collected& c : f.events())
            out.insert(c.type + "|" + std::to_string(c.dir) + "|" + c.content);
        return out;
    };
    const auto with = contents("true");
    EXPECT_FALSE(with.empty());
    EXPECT_EQ(contents("false"), with);
}

TEST(ReactorThreads, AKeyStoreThatCannotBeReadLeavesTheReactorStopped) {
    ReactorFixture f;
    f.addKey(flowtest::sourceFile("tests/dssl/ssl-captures/server.key"));
    f.configure("");
    // Damage every stored item after the configuration has read the store.
    const std::string db = (f.root / "local" / "keystore.db").string();
    const std::string cmd = "for t in $(sqlite3 '" + db +
                            "' \"select name from sqlite_master where type='table'\"); do sqlite3 '" + db +
                            "' \"update $t set v='QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE='\"; done";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    FileCaptureStrategy::files() = {capture("http.pcap")};
    EXPECT_ANY_THROW(f.reactor.start());
    EXPECT_FALSE(f.reactor.isRunning());
    for (const auto& p : f.reactor.getProcessorStrategy()->getProcessors()) EXPECT_FALSE(p->isCreated());
    // Mended store: the next start runs.
    boost::filesystem::remove(db);
    f.run({capture("http.pcap")});
    EXPECT_FALSE(f.events().empty());
}
