// Disk failover: requests stored while the collector is away, replayed in
// order when it is back (also by a new sender on the same data directory),
// damaged records skipped, sizes bounded, files owner-only.
#include "support/peers.hpp"
#include "support/sender_fixture.hpp"

#include <marrowfin/senders/HTTPRequestSender.hpp>

#include <ferrowind/keystore/Crypto.hpp>

#include <dozi/http/message_io.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

using namespace sender_test;
using ferrowind::HTTPRequestSender;
namespace fs = std::filesystem;

namespace {

const char* FAILOVER_SENDER_LOGGER = "stream.HTTPRequestSender";

// With MF_FAILOVER_LOG_SEEDS naming a folder, the logs these tests make are
// kept there as seeds of failover_log_fuzz (fuzz/corpus/make_failover_log_seeds.sh),
// encrypted with the key material that target uses: byte i is i * 7 + 1.
const char* failoverSeedDir() { return std::getenv("MF_FAILOVER_LOG_SEEDS"); }

void keepFailoverSeed(const std::string& name, const std::string& bytes) {
    if (const char* dir = failoverSeedDir()) write_file(std::string(dir) + "/" + name, bytes);
}

class Failover : public ::testing::Test {
protected:
    void SetUp() override {
        if (failoverSeedDir()) {
            std::string material(ferrowind::Crypto::DEFAULT_KEY_MATERIAL_SIZE, '\0');
            for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<char>(i * 7 + 1);
            write_file(m_dir.file("keymaterial"), material);
            fs::permissions(m_dir.file("keymaterial"), fs::perms::owner_read | fs::perms::owner_write);
        }
        ferrowind::Crypto::setKeyMaterialFile(m_dir.file("keymaterial"));
    }
    std::string data() const { return m_dir.file("data"); }
    std::string file(const std::string& name) const { return m_dir.file("data/" + name); }
    static unsigned mode(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 0777;
    }
    static std::vector<std::string> numbered(const std::string& prefix, int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    }
    temp_dir m_dir;
};

TEST_F(Failover, StoresWhileTheCollectorIsAwayAndReplaysInOrder) {
    for (const char* encrypt : {"false", "true"}) {
        SCOPED_TRACE(std::string("EncryptFailover=") + encrypt);
        status_server server;
        server.stop();
        log_capture cap(FAILOVER_SENDER_LOGGER);
        options o{{"NumConnections", "1"}, {"RecoveryInterval", "1"}, {"EncryptFailover", encrypt}};
        HTTPRequestSender s(data(), "127.0.0.1", server.port, false, o.first());
        s.getConfig().setCredentialHeaders({{"Authorization", "Splunk current-token"}});
        for (const auto& body : numbered("event-", 5)) {
            auto r = post("/services/collector", body);
            r->add_header("Authorization", "Splunk old-token");
            s.send(r);
        }
        ASSERT_TRUE(wait_until([&] { return s.getNumQueued() == 0 && fs::exists(file("con0.log")); }));
        EXPECT_TRUE(cap.contains(log4cplus::ERROR_LOG_LEVEL, "(#0) Failing over to disk"));
        const std::string stored = read_file(file("con0.log"));
        keepFailoverSeed(std::string("stored-encrypt-") + encrypt, stored);
        EXPECT_EQ(stored.find("old-token"), std::string::npos);  // no credentials on disk
        EXPECT_EQ(mode(file("con0.log")), 0600u);
        if (std::string(encrypt) == "true") {
            EXPECT_EQ(stored.rfind("---REQUEST---", 0), 0u);
            EXPECT_EQ(stored.find("event-"), std::string::npos);
        } else {
            EXPECT_EQ(stored.rfind("POST /services/collector HTTP/1.1\r\n", 0), 0u);
        }

        server.start();
        ASSERT_TRUE(wait_until([&] {
            return server.bodies().size() >= 5 &&
                   s.getConnectionStatus(0) == HTTPRequestSender::STATUS_NORMAL;
        }));
        EXPECT_EQ(server.bodies(), numbered("event-", 5));
        for (const auto& r : server.requests())
            EXPECT_NE(r.find("Splunk current-token"), std::string::npos) << r;
        EXPECT_FALSE(fs::exists(file("con0.log")));
        EXPECT_FALSE(fs::exists(file("con0.pos")));
        EXPECT_TRUE(cap.contains(log4cplus::WARN_LOG_LEVEL, "(#0) Failover recovery complete"));
    }
}

// A log left by an earlier run, written record by record as a sender writes it.
class FailoverLog {
public:
    void plain(const std::string& body) {
        auto r = post("/services/collector", body);
        boost::system::error_code ec;
        dozi::http::write_message(m_out, *r, ec);
    }
    void encrypted(const std::string& body, std::size_t keep = std::string::npos) {
        auto r = post("/services/collector", body);
        std::ostringstream plain;
        boost::system::error_code ec;
        dozi::http::write_message(plain, *r, ec);
        const std::string text = plain.str();
        ferrowind::Crypto cipher;
        std::string out(ferrowind::Crypto::getCiphertextBufferSize(text.size()), '\0');
        const auto n = cipher.encrypt(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), text.size());
        out.resize(n);
        std::string header = "---REQUEST---";
        for (int shift : {24, 16, 8, 0}) header.push_back(static_cast<char>((n >> shift) & 0xff));
        header += "---";
        m_out << (header + out).substr(0, keep);
    }
    void raw(const std::string& bytes) { m_out << bytes; }
    std::size_t size() { return m_out.str().size(); }
    std::string str() const { return m_out.str(); }

private:
    std::ostringstream m_out;
};

TEST_F(Failover, StartupRecoveryResumesAndSkipsDamagedRecords) {
    FailoverLog log;
    log.plain("first");
    log.raw("GARBAGE that is no request\r\n\r\n");
    const std::size_t second = log.size();
    log.encrypted("second");
    log.encrypted("bad-cipher");
    // a damaged ciphertext: same length, wrong bytes
    std::string text = log.str();
    text[text.size() - 5] ^= 0x55;
    FailoverLog tail;
    tail.plain("third");
    tail.encrypted("cut-short", 40);  // a crash while it was written
    text += tail.str();
    keepFailoverSeed("damaged", text);

    struct Case {
        std::string pos;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{{"", {"first", "second", "third"}},
                                  {std::to_string(second), {"second", "third"}},
                                  {"not a number", {"first", "second", "third"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE("pos=" + c.pos);
        fs::create_directories(data());
        write_file(file("con0.log"), text);
        if (!c.pos.empty()) write_file(file("con0.pos"), c.pos);
        status_server server;
        log_capture cap(FAILOVER_SENDER_LOGGER);
        options o{{"NumConnections", "1"}};
        HTTPRequestSender s(data(), "127.0.0.1", server.port, false, o.first());
        ASSERT_TRUE(wait_until([&] { return !fs::exists(file("con0.log")); }));
        EXPECT_EQ(server.bodies(), c.expected);
        EXPECT_TRUE(
            cap.contains(log4cplus::INFO_LOG_LEVEL, "(#0) Attempting recovery from old failover file"));
        EXPECT_TRUE(
            cap.contains(log4cplus::ERROR_LOG_LEVEL,
                         "(#0) DecryptionFailureException Unable to decrypt request from failover file"));
        EXPECT_GE(cap.count(log4cplus::ERROR_LOG_LEVEL, "skipped damaged record"), 2u);
    }
}

TEST_F(Failover, ADamagedRecordWithNothingReadableAfterItEndsTheRecovery) {
    // The search for the next record once read its last window again for ever
    // when more than its overlap was left after the damage.
    for (std::size_t junk : {10u, 200u, 70000u}) {
        SCOPED_TRACE(junk);
        FailoverLog log;
        log.plain("first");
        log.raw("GARBAGE that is no request\r\n\r\n" + std::string(junk, 'x'));
        fs::create_directories(data());
        write_file(file("con0.log"), log.str());
        status_server server;
        options o{{"NumConnections", "1"}};
        HTTPRequestSender s(data(), "127.0.0.1", server.port, false, o.first());
        ASSERT_TRUE(wait_until([&] { return !fs::exists(file("con0.log")); }));
        EXPECT_EQ(server.bodies(), std::vector<std::string>{"first"});
    }
}

TEST_F(Failover, DestroyedSenderKeepsPositionAndQueue) {
    status_server server;
    server.stop();
    {
        options o{{"NumConnections", "1"}, {"RecoveryInterval", "3600"}};
        HTTPRequestSender s(data(), "127.0.0.1", server.port, false, o.first());
        for (const auto& body : numbered("a", 3)) s.send(post("/", body));
        ASSERT_TRUE(
            wait_until([&] { return s.getConnectionStatus(0) == HTTPRequestSender::STATUS_FAILOVER; }));
        // queued behind a failing-over connection while it is destroyed
        for (const auto& body : numbered("b", 3)) s.send(post("/", body));
    }
    server.start();
    options o{{"NumConnections", "1"}};
    HTTPRequestSender s(data(), "127.0.0.1", server.port, false, o.first());
    ASSERT_TRUE(wait_until([&] { return server.bodies().size() >= 6 && !fs::exists(file("con0.log")); }));
    auto expected = numbered("a", 3);
    for (const auto& b : numbered("b", 3)) expected.push_back(b);
    EXPECT_EQ(server.bodies(), expected);
}

TEST_F(Failover, QueueSpillsToDiskAndFailoverSizeIsBounded) {
    {
        // a queue that reaches MaxQueueSize goes to disk and is replayed in order
        status_server server;
        log_capture cap(FAILOVER_SENDER_LOGGER);
        options o{{"NumConnections", "1"}, {"MaxQueueSize", "5"}};
        HTTPRequestSender s(data(), "127.0.0.1", server.port, false, o.first());
        for (const auto& body : numbered("q", 40)) s.send(post("/", body));
        ASSERT_TRUE(
            wait_until([&] { return server.bodies().size() >= 40 && !fs::exists(file("con0.log")); }));
        EXPECT_EQ(server.bodies(), numbered("q", 40));
        EXPECT_TRUE(cap.contains(log4cplus::ERROR_LOG_LEVEL,
                                 "(#0) Maximum queue size exceeded - failing over to disk"));
    }
    {
        status_server server;
        server.stop();
        log_capture cap(FAILOVER_SENDER_LOGGER);
        options o{{"NumConnections", "2"}, {"MaxFailoverSize", "400"}, {"RecoveryInterval", "1"}};
        HTTPRequestSender s(data(), "127.0.0.1", server.port, false, o.first());
        int sent = 0;
        ASSERT_TRUE(wait_until([&] {
            s.send(post("/", "x" + std::to_string(sent++)));
            return cap.contains(log4cplus::ERROR_LOG_LEVEL,
                                "Maximum failover size exceeded - dropping requests");
        }));
        EXPECT_EQ(cap.count(log4cplus::ERROR_LOG_LEVEL, "Maximum failover size exceeded - dropping requests"),
                  1u);
        server.start();
        ASSERT_TRUE(wait_until([&] {
            return s.getConnectionStatus(0) == HTTPRequestSender::STATUS_NORMAL &&
                   s.getConnectionStatus(1) == HTTPRequestSender::STATUS_NORMAL;
        }));
        s.send(post("/", "after"));
        ASSERT_TRUE(
            wait_until([&] { return server.bodies().size() > 0 && server.bodies().back() == "after"; }));
        EXPECT_TRUE(cap.contains(log4cplus::ERROR_LOG_LEVEL, "Failover - stopped dropping requests"));
        EXPECT_LT(server.bodies().size(), static_cast<std::size_t>(sent) + 1);
    }
}

TEST_F(Failover, UnusableDataDirectoryKeepsRequestsInMemory) {
    write_file(m_dir.file("file"), "x");
    status_server server;
    server.stop();
    log_capture cap(FAILOVER_SENDER_LOGGER);
    options o{{"NumConnections", "1"}, {"RecoveryInterval", "1"}};
    HTTPRequestSender s(m_dir.file("file/data"), "127.0.0.1", server.port, false, o.first());
    for (const auto& body : numbered("kept", 3)) s.send(post("/", body));
    ASSERT_TRUE(wait_until([&] {
        return cap.contains(log4cplus::ERROR_LOG_LEVEL,
                            "(#0) Unable to write request to failover file - kept in memory");
    }));
    EXPECT_TRUE(cap.contains(log4cplus::FATAL_LOG_LEVEL, "Unable to create data directory: "));
    EXPECT_EQ(s.getNumQueued(), 3u);
    server.start();
    s.send(post("/", "kept3"));
    ASSERT_TRUE(wait_until([&] { return server.bodies().size() >= 4; }));
    EXPECT_EQ(server.bodies(), numbered("kept", 4));
    EXPECT_EQ(stats_of(s).requestsDropped, 0u);
}

TEST_F(Failover, DebugLogIsOwnerOnlyAndRedacted) {
    status_server server({400});
    options o{{"NumConnections", "1"}, {"DebugLogLevel", "2"}};
    HTTPRequestSender s(data(), "127.0.0.1", server.port, false, o.first());
    for (const char* body : {"refused", "accepted"}) {
        auto r = post("/", body);
        r->add_header("Authorization", "Splunk secret-token");
        r->add_header("agent-key", "secret-key");
        s.send(r);
    }
    ASSERT_TRUE(wait_until([&] { return stats_of(s).requestsSent == 2; }));
    const std::string log = read_file(file("debug.log"));
    EXPECT_EQ(mode(file("debug.log")), 0600u);
    EXPECT_EQ(log.find("secret-"), std::string::npos) << log;
    EXPECT_NE(log.find("Authorization: <redacted>\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("refused"), std::string::npos);
    EXPECT_NE(log.find(" 400 Bad Request\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("accepted"), std::string::npos);
}

}  // namespace

TEST_F(Failover, RefusedRequestsAreSetAsideOrKeptAndTheOthersGoOn) {
    struct Case {
        const char* name;
        std::vector<int> script;
        std::vector<std::pair<std::string, int>> refusals;
        std::vector<std::string> sent, received, setAside;
    };
    const std::vector<Case> cases{
        // a request the collector always fails on is tried MaxRequestAttempts times
        {"always 500",
         {},
         {{"poison", 500}},
         {"a", "poison", "b"},
         {"a", "poison", "poison", "poison", "b"},
         {"poison"}},
        // the request itself is bad: set aside at once; not ready or not authorised: kept
        {"4xx", {400, 422, 404, 401}, {}, {"w", "x", "y"}, {"w", "x", "y", "y", "y"}, {"w", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        status_server server(c.script, c.refusals);
        log_capture cap(FAILOVER_SENDER_LOGGER);
        options o{{"NumConnections", "1"}, {"NumRetries", "5"}, {"MaxRequestAttempts", "3"}};
        HTTPRequestSender s(data(), "127.0.0.1", server.port, false, o.first());
        for (const auto& body : c.sent) s.send(post("/services/collector", body));
        ASSERT_TRUE(
            wait_until([&] { return server.bodies().size() >= c.received.size() && s.getNumQueued() == 0; }));
        EXPECT_EQ(server.bodies(), c.received);
        EXPECT_EQ(stats_of(s).requestsSetAside, c.setAside.size());
        EXPECT_EQ(stats_of(s).requestsDropped, 0u);
        EXPECT_EQ(s.getConnectionStatus(0), HTTPRequestSender::STATUS_NORMAL);
        // the dead-letter file holds the requests, readable as a failover log
        const std::string dead = read_file(file("con0.dead"));
        keepFailoverSeed(std::string("dead-letter-") + (c.setAside.size() == 1 ? "500" : "4xx"), dead);
        EXPECT_EQ(mode(file("con0.dead")), 0600u);
        std::istringstream in(dead);
        std::vector<std::string> kept;
        for (dozi::http::request r; [&] {
                 boost::system::error_code ec;
                 r = dozi::http::request();
                 return dozi::http::read_message(in, r, ec);
             }();)
            kept.emplace_back(r.get_content_view());
        EXPECT_EQ(kept, c.setAside);
        EXPECT_TRUE(cap.contains(log4cplus::ERROR_LOG_LEVEL, " - set aside in " + file("con0.dead")));
    }
}

TEST_F(Failover, LogsOfConnectionsThatNoLongerExistAreReplayed) {
    FailoverLog log;
    log.plain("old-1");
    const std::size_t second = log.size();
    log.plain("old-2");
    log.encrypted("old-3");
    fs::create_directories(data());
    write_file(file("con3.log"), log.str());
    write_file(file("con3.pos"), std::to_string(second));
    FailoverLog own;
    own.plain("own-1");
    write_file(file("con1.log"), own.str());
    status_server server;
    log_capture cap(FAILOVER_SENDER_LOGGER);
    options o{{"NumConnections", "2"}};
    HTTPRequestSender s(data(), "127.0.0.1", server.port, false, o.first());
    ASSERT_TRUE(wait_until([&] { return server.bodies().size() >= 3 && !fs::exists(file("con1.log")); }));
    // what connection 3 had not resent follows connection 1's own records
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{"own-1", "old-2", "old-3"}));
    EXPECT_FALSE(fs::exists(file("con3.log")));
    EXPECT_FALSE(fs::exists(file("con3.pos")));
    EXPECT_TRUE(cap.contains(log4cplus::WARN_LOG_LEVEL,
                             "con3.log of a connection that no longer exists is "
                             "replayed through connection 1"));
}

TEST_F(Failover, RequestsWaitingForTheFileAreBounded) {
    write_file(m_dir.file("file"), "x");
    status_server server;
    server.stop();
    log_capture cap(FAILOVER_SENDER_LOGGER);
    options o{{"NumConnections", "1"}, {"MaxPendingRequests", "2"}, {"RecoveryInterval", "1"}};
    HTTPRequestSender s(m_dir.file("file/data"), "127.0.0.1", server.port, false, o.first());
    for (const auto& body : numbered("r", 5)) s.send(post("/", body));
    // the oldest stay, only the excess is lost
    EXPECT_EQ(s.getNumQueued(), 2u);
    EXPECT_EQ(stats_of(s).requestsDropped, 3u);
    EXPECT_EQ(cap.count(log4cplus::ERROR_LOG_LEVEL,
                        "(#0) Request queue full (2 requests waiting) - dropping new requests"),
              1u);
    server.start();
    ASSERT_TRUE(wait_until([&] { return server.bodies().size() >= 2; }));
    EXPECT_EQ(server.bodies(), numbered("r", 2));
}
