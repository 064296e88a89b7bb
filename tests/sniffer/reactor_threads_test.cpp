// The capture reactor with four processing threads, fed from committed
// captures: events and their flow terms, flow events, TLS decryption with
// keys from the key store, the shared SSL caches and their renewal, the
// memory pool, the end of the replay.
#include "core/support/LogCapture.hpp"
#include "dssl/support/tshark.hpp"
#include "support/reactor_support.hpp"

#include <dssl/ssl_session.h>
#include <dssl/SSLSessionCaches.hpp>
#include <ferrowind/YajlGen.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace reactortest;

namespace {

std::map<std::string, std::vector<Collected>> byFlow(const std::vector<Collected>& events) {
    std::map<std::string, std::vector<Collected>> flows;
    for (const Collected& c : events) flows[c.flow_id].push_back(c);
    return flows;
}

// Client and server bytes of each connection.
using Plaintexts = std::multiset<std::pair<std::string, std::string>>;

Plaintexts plaintexts(const std::vector<Collected>& events) {
    std::map<std::string, std::pair<std::string, std::string>> flows;
    for (const Collected& c : events)
        if (c.type == "test.chunk-event")
            (c.dir == 1 ? flows[c.flow_id].first : flows[c.flow_id].second) += c.content;
    Plaintexts out;
    for (const auto& [id, texts] : flows) out.insert(texts);
    return out;
}

std::string joined(const Plaintexts& texts) {
    std::string all;
    for (const auto& [client, server] : texts) all += client + server;
    return all;
}

// What tshark decrypts of each TLS connection with the key.
Plaintexts tsharkPlaintexts(const std::string& file, const std::string& key) {
    const int streams = dssltest::tsharkTcpStreamCount(file);
    std::string args = "-o 'uat:rsa_keys:\"" + key + "\",\"\"' -q";
    for (int i = 0; i < streams; ++i) args += " -z follow,tls,raw," + std::to_string(i);
    std::vector<std::pair<std::string, std::string>> out(static_cast<std::size_t>(streams));
    std::istringstream lines(dssltest::tsharkRun(file, args + " 2>/dev/null"));
    int current = -1;
    bool node0_is_server = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Filter: tcp.stream eq ", 0) == 0) {
            current = std::stoi(line.substr(22));
        } else if (line.rfind("Node 0: ", 0) == 0) {
            // Node 0 sent first; the servers listen below the ephemeral ports.
            node0_is_server = std::stoi(line.substr(line.rfind(':') + 1)) < 32768;
        } else if (current >= 0 && current < streams && !line.empty() && line[0] != '=' &&
                   line.rfind("Follow:", 0) != 0 && line.rfind("Node ", 0) != 0) {
            const bool node1 = line[0] == '\t';  // node 1's data is indented
            std::string& to = node1 != node0_is_server ? out[current].second : out[current].first;
            for (std::size_t i = node1 ? 1 : 0; i + 1 < line.size(); i += 2)
                to.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
    }
    return Plaintexts(out.begin(), out.end());
}

// For each running processor, how many of the reactor's two shared SSL
// caches its environment uses (the environments were made on this thread).
std::vector<int> sharedCachesInUse(const SnifferReactor& r) {
    std::vector<int> in_use;
    for (const auto& p : r.getProcessorStrategy()->getProcessors()) {
        const DSSL_Env* ssl = p->getEnvironment()->ssl_env;
        const void* ids = r.getSslSessionKeyCache();
        const void* tickets = r.getTlsSessionTicketCache();
        in_use.push_back((ids != nullptr && ssl->session_cache.data == ids) +
                         (tickets != nullptr && ssl->ticket_cache.data == tickets));
    }
    return in_use;
}

std::string serverKey() { return flowtest::sourceFile("tests/dssl/ssl-captures/server.key"); }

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
    struct Case {
        const char* file;  // openssl s_server/s_client, nginx/curl
        const char* plaintext;
        unsigned threads;
    };
    for (const Case& c : {Case{"tls12-AES128-SHA.pcap", "first line from the client", 4},
                          Case{"nginx-tickets.pcap", "GET /small.txt HTTP/1.1", 4}}) {
        SCOPED_TRACE(c.file);
        const std::string file = capture(c.file);
        const std::string key = serverKey();
        const Plaintexts expected = tsharkPlaintexts(file, key);
        ASSERT_NE(std::string::npos, joined(expected).find(c.plaintext));
        ReactorFixture f;
        f.configure("", c.threads);
        f.run({file});
        EXPECT_EQ(std::string::npos, joined(plaintexts(f.events())).find(c.plaintext));

        f.addKey(key);
        f.configure("");  // the key flag is read with the configuration
        f.run({file});
        EXPECT_EQ(expected, plaintexts(f.events()));
        EXPECT_TRUE(f.reactor.haveSslKeys());
    }
}

namespace {

// Connections that resume an earlier session by id (s_server, nginx with its
// session cache) or by ticket, from one client and from four client addresses
// at once: each decrypts on whichever processor it lands.
const std::vector<std::string>& resumptionFiles() {
    static const std::vector<std::string> files = {capture("sessid.pcap"), capture("ticket.pcap"),
                                                   capture("nginx-cache.pcap"),
                                                   capture("resume-spread.pcap")};
    return files;
}

const Plaintexts& resumptionPlaintexts() {
    static const Plaintexts all = [] {
        Plaintexts out;
        for (const std::string& file : resumptionFiles()) {
            const Plaintexts one = tsharkPlaintexts(file, serverKey());
            out.insert(one.begin(), one.end());
        }
        return out;
    }();
    return all;
}

}  // namespace

TEST(ReactorThreads, ResumedSessionsDecryptWithAnyNumberOfProcessors) {
    // The servers of the captures, named to the reactor beforehand or not.
    std::string servers;
    for (int port : {4459, 4460, 4462, 4464, 4465})
        servers +=
            "<SSLServer><Address>127.0.0.1</Address><Port>" + std::to_string(port) + "</Port></SSLServer>";
    // 2 + 2 + 2 + 16 connections, 11 of them resumed; tshark decrypts each.
    ASSERT_EQ(22u, resumptionPlaintexts().size());
    for (const auto& [client, server] : resumptionPlaintexts())
        ASSERT_FALSE(client.empty() || server.empty());
    for (unsigned threads : {1u, 2u, 4u, 8u})
        for (const char* shared : {"true", "false"})
            for (bool named : {false, true}) {
                SCOPED_TRACE(std::to_string(threads) + " processors, shared cache " + shared +
                             (named ? ", servers named" : ""));
                ReactorFixture f;
                f.addKey(serverKey());
                f.configure(std::string("<UseGlobalSSLSessionKeyCache>") + shared +
                                "</UseGlobalSSLSessionKeyCache>" + (named ? servers : ""),
                            threads);
                // One file at a time: the processors' clocks follow the packets.
                Plaintexts got;
                for (const std::string& file : resumptionFiles()) {
                    f.run({file});
                    const Plaintexts one = plaintexts(f.events());
                    got.insert(one.begin(), one.end());
                }
                EXPECT_EQ(resumptionPlaintexts(), got);
            }
}

TEST(ReactorThreads, ResumedSessionsDecryptInEveryRun) {
    // Whether a resumption meets its session first is a matter of timing:
    // many runs, each of them whole.
    const std::vector<std::string> files = {capture("nginx-tickets.pcap"), capture("resume-spread.pcap")};
    Plaintexts expected;
    for (const std::string& file : files) {
        const Plaintexts one = tsharkPlaintexts(file, serverKey());
        expected.insert(one.begin(), one.end());
    }
    ReactorFixture f;
    f.addKey(serverKey());
    f.configure("", 8);
    const int runs = 30;
    int whole = 0;
    for (int run = 0; run < runs; ++run) {
        Plaintexts got;
        for (const std::string& file : files) {
            f.run({file});
            const Plaintexts one = plaintexts(f.events());
            got.insert(one.begin(), one.end());
        }
        whole += got == expected;
    }
    EXPECT_EQ(runs, whole);
}

TEST(ReactorThreads, SharedSslCachesOnlyWhenSwitchedOnAndTheKeyStoreHoldsKeys) {
    struct Case {
        const char* option;
        bool key, shared;
    };
    // One reactor through the cases: switched off, it also leaves alone the
    // caches that the replay before left behind.
    ReactorFixture f;
    for (const Case& c : {Case{"true", false, false}, Case{"true", true, true}, Case{"false", true, false}}) {
        SCOPED_TRACE(std::string(c.option) + (c.key ? ", a key" : ", no key"));
        if (c.key && !f.reactor.haveSslKeys()) f.addKey(serverKey());
        f.configure(std::string("<UseGlobalSSLSessionKeyCache>") + c.option +
                    "</UseGlobalSSLSessionKeyCache>");
        FileCaptureStrategy::files() = {};  // no source: the processors run idle
        f.reactor.start();
        EXPECT_EQ(std::vector<int>(4, c.shared ? 2 : 0), sharedCachesInUse(f.reactor));
        f.reactor.stop();
        f.run({capture("nginx-tickets.pcap"), capture("ticket.pcap")});
        if (!c.shared) continue;
        // They learn the sessions (nginx's by id, s_server's by ticket).
        EXPECT_GT(f.reactor.getSslSessionKeyCache()->count(), 0u);
        EXPECT_GT(f.reactor.getTlsSessionTicketCache()->size(), 0u);
    }
}

TEST(ReactorThreads, ANewConfigurationRestartsARunningReactorWithNewSharedCaches) {
    ReactorFixture f;
    f.addKey(serverKey());
    f.configure("");
    testsupport::LogCapture log("stream.SnifferReactor");
    struct Hold {
        Hold() { FileCaptureStrategy::holdOpen() = true; }
        ~Hold() { FileCaptureStrategy::holdOpen() = false; }
    } hold;
    FileCaptureStrategy::files() = {capture("nginx-tickets.pcap"), capture("ticket.pcap")};
    f.reactor.start();
    for (int i = 0; i < 6000 && (f.reactor.getTlsSessionTicketCache()->size() == 0 ||
                                 f.reactor.getSslSessionKeyCache()->count() == 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(f.reactor.getTlsSessionTicketCache()->size(), 0u);
    ASSERT_GT(f.reactor.getSslSessionKeyCache()->count(), 0u);
    ASSERT_TRUE(f.reactor.isRunning());

    FileCaptureStrategy::files() = {};
    f.configure("");
    EXPECT_TRUE(log.contains("Stopping network capture: sniffer"));
    EXPECT_TRUE(f.reactor.isRunning());
    EXPECT_EQ(0u, f.reactor.getTlsSessionTicketCache()->size());
    EXPECT_EQ(0u, f.reactor.getSslSessionKeyCache()->count());
    EXPECT_EQ(std::vector<int>(4, 2), sharedCachesInUse(f.reactor));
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

TEST(ReactorThreads, StatisticsWhileProcessorsStopNeverReadAFreedEnvironment) {
    ReactorFixture f;
    f.configure("<GenerateFlowEvents>true</GenerateFlowEvents>");
    const auto statsJson = [&f] {
        YajlGen gen;
        yajl_gen_map_open(gen.get());
        f.reactor.emitStats(gen);
        yajl_gen_map_close(gen.get());
        const unsigned char* buf;
        size_t len;
        yajl_gen_get_buf(gen.get(), &buf, &len);
        return std::string(reinterpret_cast<const char*>(buf), len);
    };
    std::atomic<bool> done{false};
    std::atomic<unsigned> polls{0};
    // Each end of a replay stops the processors, which tear their
    // environments down while this thread asks for their figures.
    std::thread statistics([&] {
        while (!done.load()) {
            statsJson();
            polls.fetch_add(1);
        }
    });
    for (int i = 0; i < 12; ++i) f.run({capture("http.pcap"), capture("nc.pcap"), capture("dns.pcap")});
    done.store(true);
    statistics.join();
    EXPECT_GT(polls.load(), 12u);
    const std::string json = statsJson();
    EXPECT_NE(json.find("\"tcpSessionCount\":0"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"tcpSessionCount\":1"), std::string::npos) << json;
}

TEST(ReactorThreads, NestedKeyReadingsShareTheOuterOnesReadOfTheStore) {
    using Reading = PacketProcessorBase::SharedKeyReading;
    ReactorFixture f;
    const ConfigManager& manager = *f.manager;
    {
        const Reading outer;
        EXPECT_FALSE(Reading::anyKeys(manager));
        f.addKey(serverKey());  // after the scope's read: it keeps what it read
        {
            const Reading inner;  // a reactor's start inside a reload
            EXPECT_FALSE(Reading::anyKeys(manager)) << "the inner scope read the store again";
        }
        EXPECT_FALSE(Reading::anyKeys(manager));
    }
    EXPECT_TRUE(Reading::anyKeys(manager)) << "outside a scope each call reads the store";
    f.configure("");
    EXPECT_TRUE(f.reactor.haveSslKeys());
}
