// The standalone HTTP decoder fed by hand: one event per exchange, the terms
// it fills, the exchange's life (interim answers, HEAD, HTTP/0.9, no answer,
// no request), the SPDY header path and the options.
#include "http_support.hpp"

#include "core/support/LogCapture.hpp"

#include <gtest/gtest.h>

namespace http_protocol_test {

using namespace httptest;

const std::string kGet =
    "GET /a/b;jsessionid=1?x=1&y=two HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"
    "X-Forwarded-For: 10.1.1.1, 203.0.113.9\r\nCookie: c1=v1\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSet-Cookie: s=1\r\n\r\nhello";

using flowtest::u64;
boost::posix_time::ptime when(const Event& e, const char* id) {
    boost::posix_time::ptime t;
    e.getDateTime(term(id), t);
    return t;
}

TEST(HttpProtocolTest, OneEventPerExchangeWithTheRequestAndResponseTerms) {
    Flow flow(makePlugin());
    EXPECT_TRUE(boost::indeterminate(flow.send(true, kGet.substr(0, 20), 1000)));
    EXPECT_TRUE(boost::indeterminate(flow.send(true, kGet.substr(20), 1100)));
    EXPECT_TRUE(boost::indeterminate(flow.send(false, kOk.substr(0, 10), 1500)));
    EXPECT_TRUE(flow.events.empty());
    EXPECT_EQ(true, flow.send(false, kOk.substr(10), 1800));
    ASSERT_EQ(1u, flow.events.size());
    const Event& e = *flow.events[0];
    EXPECT_EQ(term("http.event"), e.getType());
    EXPECT_EQ(std::vector<unsigned>{200}, u32s(e, "http.status"));
    EXPECT_EQ("OK", text(e, "http.comment"));
    EXPECT_EQ("GET", text(e, "http.method"));
    EXPECT_EQ("HTTP/1.1", text(e, "http.cs-version"));
    EXPECT_EQ("/a/b;jsessionid=1?x=1&y=two", text(e, "http.uri"));
    EXPECT_EQ("/a/b", text(e, "http.uri-stem"));
    EXPECT_EQ("jsessionid=1", text(e, "http.uri-parm"));
    EXPECT_EQ("x=1&y=two", text(e, "http.uri-query"));
    EXPECT_EQ("GET /a/b;jsessionid=1?x=1&y=two HTTP/1.1", text(e, "http.request"));
    EXPECT_EQ("user", text(e, "http.authuser"));
    EXPECT_EQ("203.0.113.9", text(e, "http.c-ip"));
    EXPECT_EQ(5u, u64(e, "http.content-length"));
    EXPECT_FALSE(e.isDefined(term("http.cs-content-length")));
    EXPECT_EQ(std::vector<unsigned>{0}, u32s(e, "http.cached"));
    // The parameters of the query string, in the library table's order.
    const std::string form = text(e, "http.form-data");
    EXPECT_TRUE(form == "x=1&y=two" || form == "y=two&x=1") << form;
    EXPECT_EQ(std::vector<unsigned>{3}, u32s(e, "flow.request-status"));
    EXPECT_EQ(std::vector<unsigned>{3}, u32s(e, "flow.response-status"));
    // The six times and what is derived from them.
    EXPECT_EQ(at(1000), when(e, "time.request-start-time"));
    EXPECT_EQ(at(1100), when(e, "time.request-end-time"));
    EXPECT_EQ(at(1500), when(e, "time.response-start-time"));
    EXPECT_EQ(at(1800), when(e, "time.response-end-time"));
    EXPECT_EQ(std::vector<unsigned>{100}, u32s(e, "flow.cs-send-time"));
    EXPECT_EQ(std::vector<unsigned>{400}, u32s(e, "flow.sc-reply-time"));
    EXPECT_EQ(std::vector<unsigned>{300}, u32s(e, "flow.sc-send-time"));
    EXPECT_EQ(std::vector<unsigned>{700}, u32s(e, "flow.data-center-time"));
    EXPECT_STREQ("http", flow.protocol->protocolName());

    // The next exchange of the connection gets a new event.
    EXPECT_TRUE(boost::indeterminate(flow.send(true, "GET /next HTTP/1.1\r\n\r\n", 2000)));
    EXPECT_EQ(true, flow.send(false, "HTTP/1.1 304 Not Modified\r\n\r\n", 2100));
    ASSERT_EQ(2u, flow.events.size());
    EXPECT_NE(flow.events[0], flow.events[1]);
    EXPECT_EQ(std::vector<unsigned>{1}, u32s(*flow.events[1], "http.cached"));
    EXPECT_EQ("/next", text(*flow.events[1], "http.uri"));
}

TEST(HttpProtocolTest, RequestTermsFromTheirFields) {
    struct Case {
        std::string fields, authuser, cip;
    };
    const Case cases[] = {
        {"Authorization: Basic dXNlcm9ubHk=\r\n", "", "10.0.0.1"},  // no colon in the credentials
        {"Authorization: Basic !!!\r\n", "", "10.0.0.1"},
        {"Authorization: Digest realm=\"r\", username=\"dora\", nonce=\"n\"\r\n", "dora", "10.0.0.1"},
        {"Authorization: Bearer abc\r\n", "", "10.0.0.1"},
        {"X-Forwarded-For: 10.1.1.1, 192.168.2.2\r\n", "", "10.0.0.1"},  // private addresses only
        {"X-Forwarded-For: 10.1.1.1, 203.0.113.9\r\n", "", "203.0.113.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        Flow flow(makePlugin());
        // The flow's client address comes from the session, which a hand-fed flow has not.
        flow.send(true, "GET / HTTP/1.1\r\n" + c.fields + "\r\n", 1);
        flow.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 2);
        ASSERT_EQ(1u, flow.events.size());
        EXPECT_EQ(c.authuser, text(*flow.events[0], "http.authuser"));
        if (c.cip == "203.0.113.9")
            EXPECT_EQ(c.cip, text(*flow.events[0], "http.c-ip"));
        else
            EXPECT_NE("203.0.113.9", text(*flow.events[0], "http.c-ip"));
    }
}

TEST(HttpProtocolTest, InvalidContentLengthIsLoggedAndLeftOut) {
    testsupport::LogCapture log("stream.HTTPProtocol");
    Flow flow(makePlugin());
    flow.send(true, "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 1);
    flow.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 2);
    ASSERT_EQ(1u, flow.events.size());
    EXPECT_EQ(3u, u64(*flow.events[0], "http.cs-content-length"));
    EXPECT_EQ(0u, u64(*flow.events[0], "http.content-length"));
    EXPECT_FALSE(log.contains("Invalid HTTP Content-Length header"));

    // A field the parser does not frame by (a HEAD answer) but the event reads.
    Flow head(makePlugin());
    head.send(true, "HEAD /h HTTP/1.1\r\n\r\n", 1);
    EXPECT_EQ(true, head.send(false, "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 2));
    ASSERT_EQ(1u, head.events.size());
    EXPECT_FALSE(head.events[0]->isDefined(term("http.content-length")));
    EXPECT_TRUE(log.contains("Invalid HTTP Content-Length header:abc"));
}

TEST(HttpProtocolTest, HeadAnswerCompletesAtItsHeaderEnd) {
    Flow flow(makePlugin());
    flow.send(true, "HEAD /big HTTP/1.1\r\n\r\n", 1);
    EXPECT_EQ(true, flow.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 150000\r\n\r\n", 2));
    ASSERT_EQ(1u, flow.events.size());
    EXPECT_EQ(150000u, u64(*flow.events[0], "http.content-length"));
    EXPECT_EQ(std::vector<unsigned>{3}, u32s(*flow.events[0], "flow.response-status"));
}

TEST(HttpProtocolTest, InterimAnswerKeepsTheExchangeOpen) {
    Flow flow(makePlugin());
    flow.send(true, "POST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", 10);
    EXPECT_TRUE(boost::indeterminate(flow.send(false, "HTTP/1.1 100 Continue\r\n\r\n", 20)));
    flow.send(true, "ok", 30);
    EXPECT_EQ(true, flow.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 50));
    ASSERT_EQ(1u, flow.events.size());
    const Event& e = *flow.events[0];
    EXPECT_EQ(std::vector<unsigned>{200}, u32s(e, "http.status"));
    EXPECT_EQ(at(50), when(e, "time.response-start-time"));
    EXPECT_EQ(at(30), when(e, "time.request-end-time"));
    EXPECT_EQ(std::vector<unsigned>{20}, u32s(e, "flow.sc-reply-time"));

    // The interim and the final answer in one piece.
    Flow together(makePlugin());
    together.send(true, "PUT /u HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 10);
    EXPECT_EQ(
        true,
        together.send(
            false, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 20));
    ASSERT_EQ(1u, together.events.size());
    EXPECT_EQ(std::vector<unsigned>{201}, u32s(*together.events[0], "http.status"));
}

TEST(HttpProtocolTest, RequestWithoutAnswerGivesItsEventAtClose) {
    for (int flags = 0; flags < 3; ++flags) {
        Flow flow(makePlugin());
        flow.send(true, "GET /x HTTP/1.1\r\n\r\n", 100);
        flow.close(flags == 1, flags == 2);
        ASSERT_EQ(1u, flow.events.size());
        const Event& e = *flow.events[0];
        EXPECT_EQ(std::vector<unsigned>{200}, u32s(e, "http.status"));
        EXPECT_EQ("", text(e, "http.comment"));
        EXPECT_EQ(std::vector<unsigned>{0}, u32s(e, "flow.response-status"));
        EXPECT_EQ(at(100), when(e, "time.response-start-time"));
        EXPECT_EQ(at(100), when(e, "time.response-end-time"));
        EXPECT_EQ(flags == 1 ? std::vector<unsigned>{1} : std::vector<unsigned>{}, u32s(e, "flow.canceled"));
        EXPECT_EQ(flags == 2 ? std::vector<unsigned>{1} : std::vector<unsigned>{}, u32s(e, "flow.refused"));
    }
}

TEST(HttpProtocolTest, AnswerWithoutRequestIsAnErrorAndNoEvent) {
    Flow flow(makePlugin());
    EXPECT_EQ(false, flow.send(false, kOk, 1));
    flow.close();
    EXPECT_TRUE(flow.events.empty());
    // Stray client bytes (the middle of a body) make no event either.
    Flow stray(makePlugin());
    EXPECT_EQ(false, stray.send(true, "\x01\x02garbage that is no request line\r\n", 1));
    stray.close();
    EXPECT_TRUE(stray.events.empty());
}

// A request sent before the last response was seen (pipelined, or the server's data held up behind
// lost segments) is kept and read as the next exchange's request, with its own times.
TEST(HttpProtocolTest, NextRequestBeforeTheResponseIsKeptForTheNextExchange) {
    Flow flow(makePlugin());
    flow.send(true, "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n", 1);
    flow.send(true, "\r\n", 5);
    flow.send(true, "GET /3 HTTP/1.1\r\n\r\n", 7);
    EXPECT_EQ(true, flow.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 10));
    EXPECT_EQ(true, flow.send(false, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 20));
    flow.close();
    ASSERT_EQ(3u, flow.events.size());
    EXPECT_EQ("/1", text(*flow.events[0], "http.uri"));
    EXPECT_EQ(at(1), when(*flow.events[0], "time.request-end-time"));
    EXPECT_EQ("/2", text(*flow.events[1], "http.uri"));
    EXPECT_EQ(std::vector<unsigned>{201}, u32s(*flow.events[1], "http.status"));
    EXPECT_EQ(at(1), when(*flow.events[1], "time.request-start-time"));
    EXPECT_EQ(at(5), when(*flow.events[1], "time.request-end-time"));
    EXPECT_EQ(at(20), when(*flow.events[1], "time.response-end-time"));
    // The last one never got its response: its event comes at the close.
    EXPECT_EQ("/3", text(*flow.events[2], "http.uri"));
    EXPECT_EQ(std::vector<unsigned>{0}, u32s(*flow.events[2], "flow.response-status"));

    // A gap in the held bytes loses that request only: its response is an error, the next exchange reads.
    Flow gapped(makePlugin());
    gapped.send(true, "GET /a HTTP/1.1\r\n\r\n", 1);
    gapped.send(true, "GET /b HT", 2);
    gapped.gap(true, 10, 3);
    EXPECT_EQ(true, gapped.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 4));
    EXPECT_EQ(false, gapped.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 5));
    ASSERT_EQ(1u, gapped.events.size());

    // After a parse error nothing held from before it is read.
    Flow failed(makePlugin());
    failed.send(true, "GET /x HTTP/1.1\r\n\r\nGET /held HTTP/1.1\r\n\r\n", 1);
    EXPECT_EQ(false, failed.send(false, "garbage\r\n", 2));
    failed.close();
    failed.protocol->reset();
    failed.send(true, "GET /after HTTP/1.1\r\n\r\n", 3);
    EXPECT_EQ(true, failed.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 4));
    ASSERT_EQ(2u, failed.events.size());
    EXPECT_EQ("/x", text(*failed.events[0], "http.uri"));
    EXPECT_EQ("/after", text(*failed.events[1], "http.uri"));
}

// Responses that share a segment (pipelining): the bytes after one response's end are the next
// exchange's response, read once its request is whole, each exchange with its own event.
TEST(HttpProtocolTest, ResponsesSharingASegmentEachGiveTheirExchange) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    const std::string gone = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const std::string moved = "HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n";
    Flow flow(makePlugin());
    flow.send(true, "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n", 1);
    // The first response's end, the whole second and the start of the third in one piece.
    flow.send(false, ok.substr(0, 10), 2);
    flow.send(false, ok.substr(10) + gone + moved.substr(0, 12), 3);
    flow.send(false, moved.substr(12), 4);
    flow.close();
    ASSERT_EQ(3u, flow.events.size());
    const std::vector<std::pair<std::string, unsigned>> want = {{"/1", 200}, {"/2", 404}, {"/3", 301}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].first, text(*flow.events[i], "http.uri"));
        EXPECT_EQ(std::vector<unsigned>{want[i].second}, u32s(*flow.events[i], "http.status"));
    }
    EXPECT_EQ(at(3), when(*flow.events[1], "time.response-start-time"));
    EXPECT_EQ(at(4), when(*flow.events[2], "time.response-end-time"));

    // A response ahead of its request (the server's side seen first) waits for the request.
    Flow early(makePlugin());
    early.send(true, "GET /a HTTP/1.1\r\n\r\n", 1);
    EXPECT_EQ(true, early.send(false, gone + ok, 2));
    EXPECT_EQ(1u, early.events.size());
    early.send(true, "GET /b HTTP/1.1\r\n\r\n", 3);
    ASSERT_EQ(2u, early.events.size());
    EXPECT_EQ("/b", text(*early.events[1], "http.uri"));
    EXPECT_EQ(std::vector<unsigned>{200}, u32s(*early.events[1], "http.status"));
    EXPECT_EQ(std::vector<unsigned>{3}, u32s(*early.events[1], "flow.response-status"));
    // A held response's start, then its rest in a later piece.
    early.send(true, "GET /c HTTP/1.1\r\n\r\nGET /d HTTP/1.1\r\n\r\n", 4);
    EXPECT_EQ(true, early.send(false, gone + moved.substr(0, 5), 5));
    EXPECT_EQ(true, early.send(false, moved.substr(5), 6));
    early.close();
    ASSERT_EQ(4u, early.events.size());
    EXPECT_EQ("/d", text(*early.events[3], "http.uri"));
    EXPECT_EQ(std::vector<unsigned>{301}, u32s(*early.events[3], "http.status"));
    EXPECT_EQ(at(5), when(*early.events[3], "time.response-start-time"));
}

TEST(HttpProtocolTest, SimpleRequestGetsStatusZeroAndEndsWithTheFlow) {
    Flow flow(makePlugin());
    EXPECT_TRUE(boost::indeterminate(flow.send(true, "GET /hello.txt\r\n", 1)));
    EXPECT_TRUE(boost::indeterminate(flow.send(false, "just the body\n", 2)));
    flow.close();
    ASSERT_EQ(1u, flow.events.size());
    const Event& e = *flow.events[0];
    EXPECT_EQ(std::vector<unsigned>{0}, u32s(e, "http.status"));
    EXPECT_EQ("HTTP/0.9", text(e, "http.cs-version"));
    EXPECT_EQ(std::vector<unsigned>{3}, u32s(e, "flow.response-status"));
}

TEST(HttpProtocolTest, GapsAndCutBodiesSetTheDataStatus) {
    Flow flow(makePlugin("<MaxResponseContentLength>4</MaxResponseContentLength>"));
    flow.send(true, "GET /g HTTP/1.1\r\n\r\n", 1);
    flow.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", 2);
    flow.gap(false, 3, 3);
    EXPECT_EQ(true, flow.send(false, "fghij", 4));
    ASSERT_EQ(1u, flow.events.size());
    EXPECT_EQ(std::vector<unsigned>{2}, u32s(*flow.events[0], "flow.response-status"));
    EXPECT_EQ(10u, u64(*flow.events[0], "http.content-length"));

    Flow cut(makePlugin("<MaxResponseContentLength>4</MaxResponseContentLength>"));
    cut.send(true, "GET /g HTTP/1.1\r\n\r\n", 1);
    EXPECT_EQ(true, cut.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 2));
    EXPECT_EQ(std::vector<unsigned>{1}, u32s(*cut.events[0], "flow.response-status"));
}

TEST(HttpProtocolTest, LaterRequestTimesGiveZeroDurations) {
    Flow flow(makePlugin());
    flow.send(true, "GET / HTTP/1.1\r\n\r\n", 500);
    flow.send(false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 400);
    ASSERT_EQ(1u, flow.events.size());
    EXPECT_EQ(std::vector<unsigned>{0}, u32s(*flow.events[0], "flow.sc-reply-time"));
    EXPECT_EQ(std::vector<unsigned>{0}, u32s(*flow.events[0], "flow.data-center-time"));
}

TEST(HttpProtocolTest, NotWantedDecodesNothing) {
    auto plugin = makePlugin("", {"http.status"});
    Flow flow(plugin);
    EXPECT_TRUE(boost::indeterminate(flow.send(true, "GET / HTTP/1.1\r\n\r\n", 1)));
    EXPECT_TRUE(boost::indeterminate(flow.send(false, kOk, 2)));
    flow.close();
    EXPECT_TRUE(flow.events.empty());
    makePlugin();  // the switch is one for the process: back on for the other tests
}

TEST(HttpProtocolTest, RawHeadersWhenConfiguredOrWanted) {
    {
        Flow flow(makePlugin("<RawRequestHeaders>true</RawRequestHeaders>"));
        flow.send(true, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1);
        flow.send(false, "HTTP/1.1 204 No Content\r\n\r\n", 2);
        EXPECT_EQ("GET / HTTP/1.1\r\nHost: h\r\n\r\n", text(*flow.events[0], "http.cs-headers"));
        EXPECT_FALSE(flow.events[0]->isDefined(term("http.sc-headers")));
    }
    Flow flow(makePlugin("<RawRequestHeaders>false</RawRequestHeaders>",
                         {"http.event", "http.cs-headers", "http.sc-headers"}));
    flow.send(true, "GET / HTTP/1.1\r\n\r\n", 1);
    flow.send(false, "HTTP/1.1 204 No Content\r\n\r\n", 2);
    EXPECT_EQ("GET / HTTP/1.1\r\n\r\n", text(*flow.events[0], "http.cs-headers"));
    EXPECT_EQ("HTTP/1.1 204 No Content\r\n\r\n", text(*flow.events[0], "http.sc-headers"));
}

TEST(HttpProtocolTest, OptionsAndTheirDefaults) {
    auto plugin = makePlugin();
    EXPECT_TRUE(plugin->allowUtf8Conversion());
    EXPECT_TRUE(plugin->allowSearchingContentForCharset());
    EXPECT_EQ(1048576u, plugin->requestParser().get_max_content_length());
    plugin = makePlugin("<AllowUtf8Conversion>false</AllowUtf8Conversion>");
    EXPECT_FALSE(plugin->allowUtf8Conversion());
    EXPECT_FALSE(plugin->allowSearchingContentForCharset());
    plugin = makePlugin(
        "<AllowUtf8Conversion>TRUE</AllowUtf8Conversion><AllowSearchingContentForCharset>true"
        "</AllowSearchingContentForCharset><MaxRequestContentLength>7</MaxRequestContentLength>");
    EXPECT_FALSE(plugin->allowUtf8Conversion());  // only "true" is true
    EXPECT_TRUE(plugin->allowSearchingContentForCharset());
    EXPECT_EQ(7u, plugin->requestParser().get_max_content_length());
    auto clone = std::static_pointer_cast<HTTPProtocol>(plugin->clone());
    EXPECT_EQ(7u, clone->requestParser().get_max_content_length());
    EXPECT_STREQ("", clone->protocolName());
    EXPECT_EQ("ip:tcp:http", clone->getProtocolStack());
    EXPECT_THROW(makePlugin("<MaxResponseContentLength>lots</MaxResponseContentLength>"), std::exception);
}

TEST(HttpProtocolTest, RecoveryStartsOnlyWithARequestLine) {
    auto plugin = makePlugin();
    const std::string starts[] = {"GET ",   "PUT ",    "POST ",    "HEAD ",
                                  "TRACE ", "DELETE ", "CONNECT ", "OPTIONS "};
    for (const std::string& s : starts) {
        const std::string data = s + "/ HTTP/1.1\r\n";
        EXPECT_TRUE(plugin->checkRecoveryPacket(true, data.data(), data.size())) << s;
        EXPECT_FALSE(plugin->checkRecoveryPacket(false, data.data(), data.size())) << s;
    }
    const std::string no[] = {"get / HTTP/1.1", "GET /", "PATCH / HTTP/1.1", "HTTP/1.1 200 OK"};
    for (const std::string& s : no) EXPECT_FALSE(plugin->checkRecoveryPacket(true, s.data(), s.size())) << s;
    EXPECT_FALSE(plugin->checkRecoveryPacket(true, nullptr, 20));
}

TEST(HttpProtocolTest, SpdyStreamHeadersMakeTheExchange) {
    Flow flow(
        makePlugin("<Extract term=\"http.set-cookie\"><Source>sc-cookie</Source><Name>id</Name></Extract>"));
    HTTPProtocol& p = *flow.protocol;
    p.setHeader(true, "method", "GET");
    p.setHeader(true, "version", "HTTP/1.1");
    p.setHeader(true, "host", "spdy.test");
    boost::system::error_code ec;
    p.finishHeaderParsing(true, ec);
    p.setHeader(false, "status", "404 Not Found");
    p.setHeader(false, "version", "HTTP/1.0");
    p.setHeader(false, "set-cookie", "id=42; path=/a");
    p.setHeader(false, "content-length", "0");
    p.finishHeaderParsing(false, ec);
    EXPECT_EQ(true, flow.send(false, "", 1));
    ASSERT_EQ(1u, flow.events.size());
    EXPECT_EQ(std::vector<unsigned>{404}, u32s(*flow.events[0], "http.status"));
    EXPECT_EQ("Not", text(*flow.events[0], "http.comment"));  // the first word only
    EXPECT_EQ("GET", text(*flow.events[0], "http.method"));
    EXPECT_EQ("42", text(*flow.events[0], "http.set-cookie"));  // the cookie rebuilt from its value
}

}  // namespace http_protocol_test
