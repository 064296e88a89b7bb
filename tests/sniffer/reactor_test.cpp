// The capture reactor's configuration, card-number masking, packet cache,
// memory pool and error reports (one processing thread where one is needed).
#include <expect_throw.hpp>
#include "core/support/LogCapture.hpp"
#include "support/pcap_support.hpp"
#include "support/reactor_support.hpp"
#include "support/set_mode.hpp"

#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <map>
#include <random>
#include <vector>

using namespace reactortest;

namespace {

std::string masked(const std::string& text,
                   const boost::regex& rx = TransformRegex::getDefaultCreditCardRegex(), char mask = 'X') {
    std::string s = text;
    HideCreditCardNumbers(s.begin(), s.end(), rx, mask);
    return s;
}

}  // namespace

TEST(ReactorConfig, DefaultsAndResetOptions) {
    ReactorFixture f;
    testsupport::LogCapture log("stream.SnifferReactor");
    f.configure(
        "<MapSslServers>false</MapSslServers><GenerateFlowEvents>errors</GenerateFlowEvents>"
        "<ClientIpSslHashBytes>5</ClientIpSslHashBytes><SessionKeyTimeout>60</SessionKeyTimeout>"
        "<DuplicatePacketWindow>+7</DuplicatePacketWindow><MaxEventAttributes>9</MaxEventAttributes>"
        "<UseGlobalSSLSessionKeyCache>false</UseGlobalSSLSessionKeyCache>",
        2);
    SnifferReactor& r = f.reactor;
    EXPECT_FALSE(r.getMapSslServers());
    EXPECT_TRUE(log.contains(
        "WARN MapSslServers disabled; this is NOT recommended and may cause reassembly problems"));
    EXPECT_TRUE(
        log.contains("WARN Invalid value for ClientIpSslHashBytes: 5. Expected an integer in [0..4] range"));
    EXPECT_EQ(1, r.getFlowEventLevel());
    EXPECT_EQ(2u, r.getClientIpSslHashBytes());
    EXPECT_EQ(60u, r.getSessionKeyTimeout());
    EXPECT_EQ(7u, r.getDuplicatePacketWindow());
    EXPECT_EQ(9u, r.getMaxEventAttributes());
    EXPECT_FALSE(r.getUseGlobalSslSessionKeyCache());
    EXPECT_EQ(2u, r.getProcessorStrategy()->getPacketProcessorCount());

    // Elements that disappear give their defaults back.
    f.configure("<MapSslServers>FALSE</MapSslServers><GenerateFlowEvents>yes</GenerateFlowEvents>");
    EXPECT_TRUE(r.getMapSslServers());
    EXPECT_EQ(0, r.getFlowEventLevel());
    EXPECT_EQ(2u, r.getClientIpSslHashBytes());
    EXPECT_EQ(3600u, r.getSessionKeyTimeout());
    EXPECT_EQ(0u, r.getDuplicatePacketWindow());
    EXPECT_EQ(1000u, r.getMaxEventAttributes());
    EXPECT_TRUE(r.getUseGlobalSslSessionKeyCache());

    for (const auto& [text, level] : std::map<std::string, int>{
             {"true", 2}, {"2", 2}, {"1", 1}, {"errors", 1}, {"0", 0}, {"false", 0}, {"Errors", 0}}) {
        f.configure("<GenerateFlowEvents>" + text + "</GenerateFlowEvents>");
        EXPECT_EQ(level, r.getFlowEventLevel()) << text;
    }
}

TEST(ReactorConfig, CountsThatAreNegativeOrNotNumbersAreRefused) {
    const std::vector<std::string> texts = {"-3", "abc", "4294967296x", "99999999999"};
    auto refusal = [](const std::string& option, const std::string& text) {
        return "Invalid value for " + option + ": \"" + text +
               "\" (expected a non-negative whole number in range)";
    };
    for (const std::string option : {"MaxFlows", "SessionKeyTimeout", "MaxEventAttributes", "PacketBatchSize",
                                     "DuplicatePacketWindow", "MaxFlowPacketsToCache"}) {
        for (const std::string& text : texts) {
            ReactorFixture f;
            EXPECT_THROW_MESSAGE(f.configure("<" + option + ">" + text + "</" + option + ">"),
                                 SnifferReactor::InvalidNumberException, refusal(option, text));
        }
    }
    // ProcessingThreads of the reactor element is read by the libpcap
    // processors, after setMode; the refusal keeps the running set.
    const std::string source =
        "<Capture><Interface>" + capture("http.pcap") + "</Interface><Offline>true</Offline></Capture>";
    for (const std::string& text : {texts[0], texts[1], texts[2], std::string("65536")}) {
        pcaptest::PcapFixture f;
        f.configure(source, "<ProcessingThreads>3</ProcessingThreads>");
        EXPECT_THROW_MESSAGE(f.configure(source, "<ProcessingThreads>" + text + "</ProcessingThreads>"),
                             SnifferReactor::InvalidNumberException, refusal("ProcessingThreads", text));
        EXPECT_EQ(3u, f.reactor.getProcessorStrategy()->getPacketProcessorCount()) << text;
    }
    for (const char* option : {"ProcessingThreads", "MaxPacketQueueSize"}) {
        SnifferReactor r;
        EXPECT_THROW(setModeFrom(r, std::string("<") + option + ">-3</" + option + ">"),
                     SnifferReactor::InvalidNumberException);
    }
    ReactorFixture f;
    f.configure("<MaxFlows>+12</MaxFlows><TcpConnectionTimeout>300</TcpConnectionTimeout>");
    EXPECT_EQ(12u, f.reactor.getProcessorStrategy()->getMaxFlows());
    EXPECT_EQ(300u, f.reactor.getProcessorStrategy()->getTcpFlowTimeout());
}

TEST(ReactorConfig, AQueueThatCannotHoldOneBatchIsRefused) {
    // A batch goes whole into a queue below its size: a smaller queue would
    // keep a file's reader waiting for ever.
    const std::string stalls = "MaxPacketQueueSize must be at least ";
    for (const auto& entry : std::vector<std::pair<std::string, std::string>>{
             {"<MaxPacketQueueSize>64</MaxPacketQueueSize>",
              stalls + "10241 (more than PacketBatchSize, 10240): 64"},
             {"<MaxPacketQueueSize>10240</MaxPacketQueueSize>",
              stalls + "10241 (more than PacketBatchSize, 10240): 10240"},
             {"<MaxPacketQueueSize>100</MaxPacketQueueSize><PacketBatchSize>100</PacketBatchSize>",
              stalls + "101 (more than PacketBatchSize, 100): 100"},
             {"<MaxPacketQueueSize>102400</MaxPacketQueueSize><PacketBatchSize>900000</PacketBatchSize>",
              stalls + "102401 (more than PacketBatchSize, 102400): 102400"},
         }) {
        SnifferReactor r;
        const std::string& options = entry.first;
        EXPECT_THROW_MESSAGE(setModeFrom(r, options), SnifferReactor::StallingValueException, entry.second);
    }
    for (const char* options :
         {"<MaxPacketQueueSize>101</MaxPacketQueueSize><PacketBatchSize>100</PacketBatchSize>",
          "<MaxPacketQueueSize>10241</MaxPacketQueueSize>", ""}) {
        SnifferReactor r;
        EXPECT_NO_THROW(setModeFrom(r, options)) << options;
    }
}

TEST(ReactorConfig, DedicatedCaptureModeIsAStrictNumericBooleanAndSetOnce) {
    FileCaptureStrategy::Registration registration;
    for (const auto& [text, mode] :
         std::map<std::string, int>{{"0", 1}, {"-0", 1}, {"000", 1}, {"+1", 2}, {"0001", 2}, {"1", 2}}) {
        SnifferReactor r;
        setModeFrom(r, "<DedicatedCaptureMode>" + text + "</DedicatedCaptureMode>");
        EXPECT_EQ(mode, r.getCaptureMode()) << text;
        setModeFrom(
            r, "<DedicatedCaptureMode>" + std::string(mode == 1 ? "1" : "0") + "</DedicatedCaptureMode>");
        EXPECT_EQ(mode, r.getCaptureMode()) << "second setMode changed " << text;
    }
    for (const char* text : {"-1", "true", "yes", "2"}) {
        SnifferReactor r;
        EXPECT_THROW(setModeFrom(r, std::string("<DedicatedCaptureMode>") + text + "</DedicatedCaptureMode>"),
                     SnifferReactor::InvalidNumberException)
            << text;
    }
    SnifferReactor unset;
    EXPECT_THROW_MESSAGE(unset.start(), SnifferReactor::SnifferCaptureModeNotSetException,
                         "SnifferReactor capture mode unspecified: ");
}

TEST(ReactorConfig, WithoutACaptureSourceTheReactorLetsTheAgentRun) {
    testsupport::LogCapture log("stream.SnifferReactor");
    SnifferReactor r;
    setModeFrom(r, "");
    EXPECT_EQ(sniffer::CAPTURE_MODE_PCAP, r.getCaptureMode());
    EXPECT_EQ(nullptr, r.getCaptureStrategy());
    EXPECT_TRUE(log.contains("No packet capture is available in this build"));
}

TEST(ReactorConfig, SslAndTcpServerEntries) {
    ReactorFixture f;
    testsupport::LogCapture log("stream.SnifferReactor");
    f.configure(
        "<SSLServer><Address>10.0.0.1</Address></SSLServer>"
        "<SSLServer><Address>10.0.0.1</Address><Port>443</Port></SSLServer>"
        "<SSLServer><Address>10.0.0.2</Address><Port>0</Port></SSLServer>"
        "<SSLServer><Address>10.0.0.3</Address><Port>70000</Port></SSLServer>"
        "<SSLServer><Port>8443</Port></SSLServer>"
        "<SSLServer><Address>fe80::1%eth0</Address><Port>8443</Port></SSLServer>"
        "<TcpServer><Address>10.1.0.0</Address><AddressWildCard>0.0.255.255</AddressWildCard></TcpServer>"
        "<TcpServer><Address>10.2.0.1</Address><AddressWildCard>::ffff</AddressWildCard></TcpServer>"
        "<TcpServer><Port>80</Port></TcpServer>"
        "<TcpServer><Address>10.3.0.1</Address><Port>8080</Port></TcpServer>");
    EXPECT_EQ(2u, f.reactor.getSslServers().size());
    ip_addr a{};
    SnifferReactor::ipAddressFromString("10.0.0.1", &a);
    EXPECT_TRUE(f.reactor.getSslServers().contains(&a, 443));
    SnifferReactor::ipAddressFromString("fe80::1", &a);
    EXPECT_TRUE(f.reactor.getSslServers().contains(&a, 8443));
    ASSERT_EQ(2u, f.reactor.getTcpServers().size());
    EXPECT_EQ(0, f.reactor.getTcpServers()[0].port);
    EXPECT_EQ(8080, f.reactor.getTcpServers()[1].port);
    EXPECT_EQ(2u, log.lines().size() >= 2 ? 2u : log.lines().size());
    EXPECT_TRUE(log.contains("WARN Invalid TCP server wildcard specified for reactor ID: sniffer"));
    EXPECT_THROW(f.configure("<SSLServer><Address>not-an-address</Address></SSLServer>"), std::system_error);
}

TEST(ReactorMasking, DefaultExpression) {
    EXPECT_EQ(169u, std::string(TransformRegex::FIND_CC_NUMBER_RX).size());
    const std::map<std::string, std::string> cases = {
        {"card 4111 1111 1111 1111 ok", "card XXXXXXXXXXXXXXXXXXX ok"},
        {"4111  1111 1111 1111", "4111  1111 1111 1111"},  // two blanks
        {"41111111111111111", "41111111111111111"},        // 17 digits
        {"a4111111111111111", "a4111111111111111"},        // letter before
        {"4111111111111111_", "4111111111111111_"},        // underscore after
        {"36000000000000", "XXXXXXXXXXXXXX"},              // 14 digits, 36
        {"411111111111111", "411111111111111"},            // 15 digits, 4
        {"5500-0000-0000-0004,340000000000009", "XXXXXXXXXXXXXXXXXXX,XXXXXXXXXXXXXXX"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(out, masked(in)) << in;
    EXPECT_EQ(
        "####################",
        masked("6011 0000 0000 0004 ", TransformRegex::getDefaultCreditCardRegex(), '#').substr(0, 19) + "#");
}

TEST(ReactorMasking, TheScreenPassesEveryTextTheDefaultExpressionMasks) {
    // Texts without 14 digits chained by single blanks, '+' or '-' skip the expression.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"card 4111 1111 1111 1111 ok", true},
        {"5500-0000-0000-0004,340000000000009", true},
        {"4111+1111\t1111\n1111", true},
        {"36000000000000", true},
        {"41111111111111111", true},  // not masked, but 14 digits and more are looked at
        {"3600000000000", false},
        {"4111  1111 1111 1111", false},
        {"-4111111111111", false},
        {"10.77.0.1:443 2026-12-17 21:48:38", false},
        {"", false},
        {"x36000000000000", true},  // the run starts 14 bytes before the end
        {"xy3600000000000", false},
        // Words of eight bytes without digits are passed over: runs that start
        // or end at any offset around them, and bytes past ASCII.
        {"abcdefgh36000000000000", true},
        {"abcdefghi36000000000000", true},
        {"abcdefghijklmnop3600000000000", false},
        {"host.example.org/path?q=12345678901234", true},
        {"abcdefgh:/@\x7f\x20zyxw36000000000000ijklmnop", true},
        {"abcdefgh\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
        {"abcdefgh1234567 1234567", true},
        {"abcdefgh1234567  1234567", false},
        {std::string(64, 'z') + "4111111111111111", true},
        {std::string(64, 'z') + "411111111111 1", false},
    };
    for (const auto& [text, screened] : cases) {
        EXPECT_EQ(screened, mayHoldCardNumber(text.data(), text.data() + text.size())) << text;
        if (masked(text) != text) EXPECT_TRUE(screened) << text;
    }
    // Random texts of digits, separators, letters and bytes past ASCII: none
    // that the expression masks is passed by the screen.
    std::mt19937 random(20261219);
    const std::string alphabet = "0123456789012345 +-\t\nab.:_\xc3\x80";
    for (int i = 0; i < 3000; ++i) {
        std::string text(random() % 48, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        if (masked(text) != text)
            ASSERT_TRUE(mayHoldCardNumber(text.data(), text.data() + text.size())) << text;
    }
}

TEST(ReactorMasking, ConfiguredExpressionsAndMasks) {
    // An expression that matches the empty string ends.
    EXPECT_EQ("aXXc", masked("abbc", boost::regex("b*", boost::regex::perl)));

    ReactorFixture f;
    testsupport::LogCapture log("stream.SnifferReactor");
    f.configure(
        "<HideCreditCardNumbers>true</HideCreditCardNumbers><CreditCardNumbersRegex>([</"
        "CreditCardNumbersRegex>"
        "<CreditCardNumbersMask>##</CreditCardNumbersMask>");
    EXPECT_TRUE(
        log.contains("ERROR Regex specified for recognizing credit card numbers(CreditCardNumbersRegex) is "
                     "invalid. Built-in default regex will be used to search for credit card numbers"));
    EXPECT_TRUE(
        log.contains("ERROR Character specified for masking credit card numbers(CreditCardNumbersMask) is "
                     "invalid. Built-in default mask character will be used"));
    EXPECT_EQ('X', f.reactor.getCreditCardMask());
    EXPECT_EQ(TransformRegex::getDefaultCreditCardRegex().str(), f.reactor.getCreditCardRegex().str());

    f.configure(
        "<HideCreditCardNumbers>true</HideCreditCardNumbers>"
        "<CreditCardNumbersRegex>  secret\\d+  "
        "</CreditCardNumbersRegex><CreditCardNumbersMask>*</CreditCardNumbersMask>");
    EXPECT_EQ("secret\\d+", f.reactor.getCreditCardRegex().str());
    EXPECT_EQ('*', f.reactor.getCreditCardMask());
    // "True" leaves masking off and the options unread.
    f.configure(
        "<HideCreditCardNumbers>True</HideCreditCardNumbers><CreditCardNumbersMask>#</"
        "CreditCardNumbersMask>");
    EXPECT_FALSE(f.reactor.getHideCreditCards());
    EXPECT_EQ('*', f.reactor.getCreditCardMask());
}

TEST(ReactorMasking, TheFlowIdIsNeverMasked) {
    // A version-4 UUID whose first groups read as a card number, as about
    // one in 7,000 do: the agent made it, so it stays; the same text in
    // another value is masked.
    const std::string id = "41234567-8901-2345-a678-123456789abc";
    ReactorFixture f;
    f.configure("<HideCreditCardNumbers>true</HideCreditCardNumbers>", 1);
    EventPtr e;
    EventFactory().create(e, flowtest::term("flow.tcp-event"));
    e->setString(flowtest::term("flow.flow-id"), id);
    e->setString(flowtest::term("flow.hostname"), id);
    f.reactor.process(e);
    EXPECT_EQ(id, flowtest::text(*e, "flow.flow-id"));
    EXPECT_EQ("XXXXXXXXXXXXXXXXXX-a678-123456789abc", flowtest::text(*e, "flow.hostname"));
    ASSERT_EQ(1u, f.events().size());
    EXPECT_EQ(id, f.events()[0].flow_id);
}

TEST(ReactorMasking, CardNumberInAnHttpBodyIsMaskedBeforeDelivery) {
    ReactorFixture f;
    f.configure("<HideCreditCardNumbers>true</HideCreditCardNumbers>", 1);
    f.run({capture("card.pcap")});
    std::string all;
    for (const Collected& c : f.events()) all += c.content;
    EXPECT_EQ(std::string::npos, all.find("4111 1111 1111 1111"));
    EXPECT_NE(std::string::npos, all.find("card=XXXXXXXXXXXXXXXXXXX&"));
}

TEST(ReactorPool, SizeClassesAndReuse) {
    ProcessorPool pool;
    static_assert(ProcessorPool::classOf(1) == 0 && ProcessorPool::classOf(256) == 0 &&
                  ProcessorPool::classOf(257) == 1 && ProcessorPool::classOf(16384) == 63);
    void* a = pool.allocate(300);
    const auto refills = pool.poolRefills(300);
    pool.deallocate(a, 300);
    void* b = pool.allocate(400);  // same class: the freed block, no refill
    EXPECT_EQ(a, b);
    EXPECT_EQ(refills, pool.poolRefills(300));
    pool.deallocate(b, 400);
    void* big = pool.allocate(16385);  // plain malloc
    pool.deallocate(big, 16385);
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i) blocks.push_back(pool.allocate(16384));
    std::set<void*> distinct(blocks.begin(), blocks.end());
    EXPECT_EQ(blocks.size(), distinct.size());
    for (void* p : blocks) pool.deallocate(p, 16384);
}

namespace {

// A processor whose environment is made and destroyed on the test's thread.
class BareProcessor : public PacketProcessorBase {
public:
    using PacketProcessorBase::PacketProcessorBase;
    void setConfig(const Vocabulary&, xmlNode*) override {}
    void start() override {}
    void stop(bool) override {}
    void join() override {}
    void flush() override {}
    void emitProcessorSpecificStats(YajlGen&) const override {}
    void emitProcessorSpecificQuery(std::ostream&) const override {}
    void cache(const std::string& flowId, DSSL_Pkt* packet) { m_packet_cache.add(flowId, packet); }
    void destroy() { destroyEnvironment(); }
};

}  // namespace

TEST(ReactorPacketCache, PacketsStillCachedAreFreedBeforeTheirEnvironmentGoes) {
    ReactorFixture f;
    f.configure("<UsePacketMemoryPool>true</UsePacketMemoryPool>", 1);
    BareProcessor p(7, *f.reactor.getProcessorStrategy(), f.reactor);
    p.create();
    ASSERT_NE(nullptr, p.getEnvironment()->free_hook);  // packets go back through the environment
    u_char frame[64] = {};
    DSSL_Pkt record{};
    record.frame = frame;
    record.captured_length = record.wire_length = sizeof frame;
    for (const char* flow : {"flow-a", "flow-a", "flow-b"})
        p.cache(flow, PktClone(&record, p.getEnvironment()));
    EXPECT_EQ(3u, p.packetCache().total());
    p.destroy();
    EXPECT_EQ(0u, p.packetCache().total());
    EXPECT_EQ(nullptr, p.getEnvironment());
}

TEST(ReactorPacketCache, TheLastPacketsOfWantedFlowsGoToTheWriter) {
    std::mutex mutex;
    std::map<std::string, unsigned> written;  // flow id -> packets
    PacketCache::setPacketWriter(
        [&](const std::string& id, const std::string&, DSSL_Pkt* packets, CapEnv* env) {
            unsigned n = 0;
            while (packets != nullptr) {
                DSSL_Pkt* next = packets->queue_next;
                doPktFree(packets, env);
                packets = next;
                ++n;
            }
            std::lock_guard lock(mutex);
            written[id] = n;
            return true;
        });
    ReactorFixture f;
    f.reactor.setPacketStreamCount(1);
    f.on_event = [](const EventPtr& e) { e->m_store_packets = 1; };
    testsupport::LogCapture log("stream.PacketProcessor");
    f.configure(
        "<GenerateFlowEvents>true</GenerateFlowEvents><MaxFlowPacketsToCache>50</MaxFlowPacketsToCache>");
    f.run({capture("card.pcap")});
    PacketCache::setPacketWriter(nullptr);
    std::size_t flows = 0;
    for (const Collected& c : f.events()) {
        if (c.type == "test.chunk-event") continue;
        ++flows;
        ASSERT_TRUE(written.count(c.flow_id)) << c.flow_id;
        EXPECT_EQ(std::min(c.packets, 50u), written[c.flow_id]);
    }
    EXPECT_EQ(2u, flows);
    std::size_t limit_records = 0;
    for (const std::string& l : log.lines())
        if (l == "DEBUG Packet cache limit 50 exceeded, discarding earlier packet") ++limit_records;
    EXPECT_EQ(70u, limit_records);  // the 120-packet flow
    for (const auto& p : f.reactor.getProcessorStrategy()->getProcessors())
        EXPECT_EQ(0u, p->packetCache().total());
}

TEST(ReactorErrors, SslReportsDependOnTheKeysAndNameTheFlow) {
    struct Case {
        const char* file;
        const char* key;  // null: empty store
        const char* logger;
        const char* text;  // null: nothing on either logger
    };
    const Case cases[] = {
        // A key that fits no server is probed and left unused: no record.
        {"tls12-AES128-SHA.pcap", "other.key", nullptr, nullptr},
        {"ecdhe.pcap", "server.key", "stream.SSL",
         "INFO SSL decryption error (cannot decrypt ephemeral session)"},
        {"ecdhe.pcap", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ReactorFixture f;
        if (c.key) f.addKey(flowtest::sourceFile(std::string("tests/dssl/ssl-captures/") + c.key));
        testsupport::LogCapture processor("stream.PacketProcessor");
        testsupport::LogCapture ssl("stream.SSL");
        f.configure("", 1);
        f.run({capture(c.file)});
        if (c.text == nullptr) {
            for (const std::string& l : processor.lines()) EXPECT_EQ(std::string::npos, l.find("SSL")) << l;
            EXPECT_TRUE(ssl.lines().empty());
            continue;
        }
        const auto lines = std::string(c.logger) == "stream.SSL" ? ssl.lines() : processor.lines();
        bool found = false;
        for (const std::string& l : lines)
            if (l.rfind(c.text, 0) == 0) found = true;
        EXPECT_TRUE(found) << ::testing::PrintToString(lines);
        if (std::string(c.logger) == "stream.SSL")
            for (const std::string& l : processor.lines())
                EXPECT_EQ(std::string::npos, l.find("ephemeral")) << l;
    }
}

TEST(ReactorErrors, MaxEventAttributesClosesTheFlowWithAWarning) {
    ReactorFixture f;
    testsupport::LogCapture log("stream.PacketProcessor");
    f.configure("<MaxEventAttributes>2</MaxEventAttributes>", 1);
    f.run({capture("card.pcap")});
    bool warned = false;
    for (const std::string& l : log.lines())
        if (l.rfind("WARN Maximum event attribute count reached for flow:", 0) == 0 &&
            l.find(" protocol:chunks") != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
    // The flow ends after the packet in hand; the events of that packet are
    // still delivered.
    std::map<std::string, unsigned> chunks;
    for (const Collected& c : f.events()) ++chunks[c.flow_id];
    EXPECT_EQ(2u, chunks.size());
    for (const auto& [id, n] : chunks) EXPECT_GE(n, 2u) << id;
}
