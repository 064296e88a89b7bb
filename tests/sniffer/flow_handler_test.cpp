// The flow handler with the stand-in protocol: hand-over, parse errors and
// recovery, gaps, content collection, the summary event and SPDY framing.
#include "core/support/LogCapture.hpp"
#include "support/flow_support.hpp"
#include "support/spdy_frames.hpp"

#include <dssl/ssl_session.h>

#include <gtest/gtest.h>

using namespace ferrowind;
using namespace flowtest;

namespace {

struct HandlerFixture {
    TcpSession session{};
    std::shared_ptr<StubLog> log = std::make_shared<StubLog>();
    std::shared_ptr<StubProtocol> prototype = std::make_shared<StubProtocol>(log);
    FlowHandler::Settings settings;
    std::unique_ptr<FlowHandler> handler;
    EventContainer events;

    explicit HandlerFixture(bool spdy = false, bool extract = false, int type = SESSION_TYPE_TCP) {
        session.type = type;
        session.client_stream.endpoint = {{10, 0, 0, 1}, 4};
        session.server_stream.endpoint = {{10, 0, 0, 2}, 4};
        session.client_stream.port = 40000;
        session.server_stream.port = 80;
        session.client_stream.session = session.server_stream.session = &session;
        session.last_packet_time = {1700000000, 0};
        settings.terms = &terms();
        settings.protocol = prototype;
        settings.spdy_decoder = spdy;
        settings.extract_request = settings.extract_response = extract;
    }
    FlowHandler& make() {
        handler = std::make_unique<FlowHandler>(settings, session);
        return *handler;
    }
    void send(bool from_client, const std::string& bytes) {
        std::string copy = bytes;
        handler->processData(events, from_client ? NM_DIR_CLIENT_TO_SERVER : NM_DIR_SERVER_TO_CLIENT,
                             reinterpret_cast<u_char*>(copy.data()), static_cast<uint32_t>(copy.size()),
                             nullptr);
    }
    void gap(bool from_client, uint32_t len) {
        handler->processData(events, from_client ? NM_DIR_CLIENT_TO_SERVER : NM_DIR_SERVER_TO_CLIENT, nullptr,
                             len, nullptr);
    }
    EventPtr summary(Vocabulary::TermRef type) {
        EventPtr e;
        EventFactory().create(e, type);
        handler->generateEvent(*e);
        return e;
    }
    std::vector<std::string> chunksOf(int instance) const {
        std::vector<std::string> out;
        for (const auto& c : log->chunks)
            if (c.instance == instance) out.push_back(c.gap ? "<gap>" : c.bytes);
        return out;
    }
};

}  // namespace

TEST(FlowHandler, ParseErrorDropsDataUntilTheProtocolAcceptsARecoveryChunk) {
    testsupport::LogCapture logs("stream.PacketProcessor");
    HandlerFixture f;
    FlowHandler& h = f.make();
    f.send(true, "GET / HTTP/1.1\r\n");
    f.send(true, "FAIL here");
    EXPECT_TRUE(h.parseError());
    EXPECT_TRUE(logs.contains("Protocol parsing error - "));
    EXPECT_EQ((std::vector<std::string>{"0:close", "0:reset"}), f.log->calls);

    // A gap in the error state counts, but the protocol does not see it.
    f.gap(false, 100);
    EXPECT_EQ(1u, h.metrics().m_sc_missing_packets);
    f.send(false, "more of the broken message");  // refused by checkRecoveryPacket
    f.send(true, "RECOVER GET /next\n\n");
    EXPECT_FALSE(h.parseError());
    EXPECT_EQ((std::vector<std::string>{"GET / HTTP/1.1\r\n", "FAIL here", "RECOVER GET /next\n\n"}),
              f.chunksOf(0));
    // A finished unit resets the protocol.
    EXPECT_EQ("0:reset", f.log->calls.back());
    EXPECT_EQ(3u, f.events.size());  // one per chunk the protocol saw

    // Outside the error state a gap reaches the protocol.
    f.gap(true, 10);
    EXPECT_EQ("<gap>", f.chunksOf(0).back());
    EXPECT_EQ(1u, h.metrics().m_cs_missing_packets);
}

TEST(FlowHandler, ContentIsCollectedOnlyWhenAskedAndBoundedByTheFieldSize) {
    const std::string chunk(600, 'x');
    for (bool extract : {false, true}) {
        HandlerFixture f(false, extract);
        f.make();
        f.send(true, chunk);
        f.send(true, chunk);
        f.send(true, chunk);
        f.send(false, "reply");
        EventPtr e = f.summary(terms().m_flow_tcp_event);
        if (extract) {
            EXPECT_EQ(1200u, text(*e, "flow.cs-content").size());
            EXPECT_EQ("reply", text(*e, "flow.sc-content"));
        } else {
            EXPECT_FALSE(e->isDefined(term("flow.cs-content")));
            EXPECT_FALSE(e->isDefined(term("flow.sc-content")));
        }
    }
}

TEST(FlowHandler, SummaryEventStatusProtocolAndIdentity) {
    struct Case {
        uint16_t client_flags, server_flags;
        unsigned status;
    };
    for (const Case& c : {Case{STREAM_SYN_SEEN, STREAM_SYN_SEEN | STREAM_FIN_SEEN, 0},
                          Case{STREAM_MID_START, STREAM_MID_START, 0},
                          Case{STREAM_SYN_SEEN, STREAM_RST_SEEN, 1}, Case{STREAM_SYN_SEEN, 0, 2}}) {
        HandlerFixture f;
        f.session.client_stream.state_flags = c.client_flags;
        f.session.server_stream.state_flags = c.server_flags;
        FlowHandler& h = f.make();
        EventPtr e = f.summary(terms().m_flow_tcp_event);
        EXPECT_EQ(c.status, u32(*e, "flow.tcp-status")) << c.client_flags << "/" << c.server_flags;
        EXPECT_EQ(h.flowId(), text(*e, "flow.flow-id"));
        EXPECT_EQ("unknown", text(*e, "flow.protocol"));
        EXPECT_EQ("eth.ip.tcp.stub", text(*e, "flow.protocol-stack"));
        EXPECT_EQ(0u, h.flowStringId().find(" [c=10.0.0.1:40000, s=10.0.0.2:80]"));
    }

    HandlerFixture udp(false, false, SESSION_TYPE_UDP);
    udp.make();
    EXPECT_FALSE(udp.summary(terms().m_flow_udp_event)->isDefined(term("flow.tcp-status")));

    HandlerFixture named;
    named.prototype->name = "http";
    FlowHandler& h = named.make();
    EXPECT_EQ("http", text(*named.summary(terms().m_flow_tcp_event), "flow.protocol"));
    EXPECT_EQ(0u, h.flowStringId().find(" (http) [c="));

    DSSL_Session ssl{};
    ssl.client_ticket_len = 2;
    u_char ticket[2] = {0xAB, 0x01};
    ssl.client_ticket = ticket;
    ssl.session_id[0] = 0xFE;
    HandlerFixture tls(false, false, SESSION_TYPE_SSL);
    tls.session.ssl_session = &ssl;
    FlowHandler& th = tls.make();
    EXPECT_EQ("unknown-ssl", text(*tls.summary(terms().m_flow_tcp_event), "flow.protocol"));
    EXPECT_TRUE(th.has_tls_ticket_len());
    EXPECT_EQ("AB01", th.getTlsTicketId());
    EXPECT_EQ("FE" + std::string(62, '0'), th.getSslSessionId());
}

TEST(FlowHandler, CaptureBucketIsTheUtcDateOfThePacket) {
    HandlerFixture f;
    FlowHandler& h = f.make();
    DSSL_Pkt p{};
    // The last second of a day, the first of the next, a day again after
    // others, and times before 1970.
    for (auto [sec, date] : {std::pair<long, const char*>{1700000000, "20231114"},
                             {4102444799, "20991231"},
                             {4102444800, "21000101"},
                             {1700000000, "20231114"},
                             {-1, "19691231"},
                             {-86400, "19691231"},
                             {-86401, "19691230"},
                             {0, "19700101"}}) {
        p.capture_time.tv_sec = sec;
        h.setCaptureBucket(&p);
        EXPECT_EQ(date, h.captureBucket());
    }
}

TEST(FlowHandler, SpdyStreamsEachReachTheirOwnProtocolInstance) {
    testsupport::LogCapture logs("stream.PacketProcessor");
    HandlerFixture f(true);
    FlowHandler& h = f.make();
    SpdyWriter client, server;
    // Compressed in wire order: both blocks share the client's zlib context.
    const std::string first = client.synStream(1, {{":method", "GET"}, {":path", "/a"}}, true);
    f.send(true, first + client.synStream(3, {{":method", "GET"}, {":path", "/b"}}, true));
    EXPECT_EQ(1, h.spdyState());
    EXPECT_EQ(2u, h.spdyStreamCount());
    EXPECT_EQ((std::vector<std::string>{"1:req::method=GET", "1:req::path=/a", "1:finish",
                                        "2:req::method=GET", "2:req::path=/b", "2:finish"}),
              f.log->headers);

    // A 4000-byte data frame whose first 1000 bytes come with its header.
    const std::string body(4000, 'b');
    const std::string frame = SpdyWriter::data(3, body + "\n\n", true);
    f.send(false, server.synReply(3, {{":status", "200"}}) + frame.substr(0, 8 + 1000));
    EXPECT_EQ(std::string(1000, 'b'), f.chunksOf(2).back());
    f.send(false, frame.substr(8 + 1000) + SpdyWriter::rstStream(1));
    EXPECT_EQ(std::string(3000, 'b') + "\n\n", f.chunksOf(2).back());
    EXPECT_TRUE(f.chunksOf(0).empty());  // the main instance saw nothing
    EXPECT_EQ(0u, h.spdyStreamCount());  // 3 ended with FIN, 1 was reset
    EXPECT_FALSE(logs.contains("SPDY"));

    // Confirmed SPDY: a malformed frame drops the rest of the chunk.
    f.send(true, SpdyWriter::control(1, 0, "short"));
    EXPECT_TRUE(logs.contains("SPDY packet parsing error - "));
    EXPECT_TRUE(f.chunksOf(0).empty());
}

TEST(FlowHandler, NonSpdyFlowsLeaveDetectionWithTheirDataIntact) {
    {
        HandlerFixture f(true);
        FlowHandler& h = f.make();
        f.send(true, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(0, h.spdyState());
        EXPECT_EQ((std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n"}), f.chunksOf(0));
    }
    {
        testsupport::LogCapture logs("stream.PacketProcessor");
        HandlerFixture f(true);
        FlowHandler& h = f.make();
        const std::string unknown = SpdyWriter::data(5, "payload");
        f.send(true, unknown);
        EXPECT_TRUE(logs.contains("SPDY stream #5 not found"));
        EXPECT_EQ(2, h.spdyState());  // still pending
        const std::string bad_version = SpdyWriter::control(1, 0, std::string(12, '\0'), 7);
        f.send(true, bad_version);
        EXPECT_TRUE(logs.contains("SPDY control frame failed validation"));
        EXPECT_EQ(2, h.spdyState());
        EXPECT_EQ((std::vector<std::string>{unknown, bad_version}), f.chunksOf(0));
    }
    {
        // A control frame that validates but does not parse: not SPDY after all.
        HandlerFixture f(true);
        FlowHandler& h = f.make();
        const std::string broken = SpdyWriter::control(2, 0, std::string(2, '\0'));
        f.send(true, broken);
        EXPECT_EQ(0, h.spdyState());
        EXPECT_EQ((std::vector<std::string>{broken}), f.chunksOf(0));
    }
}
