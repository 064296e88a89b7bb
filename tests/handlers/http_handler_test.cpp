// The HTTP handler on attribute streams as the engine reports them: transactions, header and
// URI terms, bodies with their digests and size bounds, form data, charsets, completeness,
// timings and extracted files.
#include "handlers/support/digest.hpp"
#include "handlers/support/handler_feed.hpp"

#include <qosmos/HttpProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>

namespace http_handler_test {

using qosmos::handlers::HttpProtocolHandler;
using qosmos::handlers::TermRef;

using flowtest::text;
using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;

using handlertest::hexDigest;

class HttpHandlerTest : public ::testing::Test, public handlertest::HandlerFeed<HttpProtocolHandler> {
protected:
    static void SetUpTestSuite() {
        HttpProtocolHandler::setVocabulary(vocabulary());
        QosmosProtocol::m_flow_req_extracted_file_term_ref =
            vocabulary().findTerm("flow.request-extracted-file");
        QosmosProtocol::m_flow_resp_extracted_file_term_ref =
            vocabulary().findTerm("flow.response-extracted-file");
    }
    void SetUp() override {
        HttpProtocolHandler::setEventTerms(
            vocabulary(),
            handlertest::wanted({"http.event", "http.cs-headers", "http.sc-headers", "http.cs-content",
                                 "http.sc-content", "http.cs-content-md5-hash", "http.sc-content-md5-hash",
                                 "http.sc-content-sha512-hash"}));
        saved = QosmosProtocol::m_max_field_size.load();
        savedFiles = QosmosProtocol::m_max_files_sizes_to_extract.load();
    }
    void TearDown() override {
        QosmosProtocol::m_max_field_size = saved;
        QosmosProtocol::m_max_files_sizes_to_extract = savedFiles;
        HttpProtocolHandler::m_extract_request_content_as_file = false;
        HttpProtocolHandler::m_extract_response_content_as_file = false;
    }

    // The packet's own time is a little after the flow's.
    void packet(bool fromClient, long afterMicros = 1000) {
        HandlerFeed::packet(fromClient, afterMicros);
        ctx.packetTime = ctx.flowTime + boost::posix_time::microseconds(100);
    }
    bool feed(int id, const std::string& value, int direction, int type = QMDPI_DT_STRING) {
        return HandlerFeed::feed(67, id, value, type, direction);
    }
    bool feedU32(int id, std::uint32_t v, int direction) {
        return HandlerFeed::feedU32(67, id, v, direction);
    }
    void header(const std::string& name, const std::string& value, int direction) {
        feed(34, name, direction);
        feed(35, value, direction);
    }
    // A request line, method and URI; the engine's end mark of the transaction comes after the
    // response, in the request's direction.
    void request(const std::string& method, const std::string& uri, bool end = false) {
        packet(true);
        feed(1, "", 1, QMDPI_DT_NONE);
        feed(36, method + " " + uri + " HTTP/1.1", 1);
        feed(555, method, 1);
        feed(82, uri, 1);
        header("Host", "example.test", 1);
        if (end) feed(617, "", 1, QMDPI_DT_NONE);
    }
    void response(unsigned status) {
        packet(false);
        feed(1, "", 2, QMDPI_DT_NONE);
        feed(36, "HTTP/1.1 " + std::to_string(status) + " X", 2);
        feedU32(22, status, 2);
    }
    bool endOfTransaction() { return feed(617, "", 1, QMDPI_DT_NONE); }

    unsigned saved = 0;
    std::uint64_t savedFiles = 0;
};

TEST_F(HttpHandlerTest, PipelinedTransactionsGiveOneEventEachStartingEmpty) {
    request("GET", "/one?a=1");
    response(200);
    header("Content-Type", "text/plain", 2);
    feed(530, "first body", 2, QMDPI_DT_BINARY);
    request("GET", "/two");  // attribute 1 of the next request ends the first transaction
    ASSERT_EQ(1u, events.size());
    response(304);
    endOfTransaction();  // the request side's end mark, once a method was seen, closes the second
    ASSERT_EQ(2u, events.size());
    const auto& first = *events[0];
    const auto& second = *events[1];
    EXPECT_EQ("/one?a=1", text(first, "http.uri"));
    EXPECT_EQ("a=1", text(first, "http.uri-query"));
    EXPECT_EQ("a=1", text(first, "http.form-data"));
    EXPECT_EQ(std::vector<unsigned>{200}, u32s(first, "http.status"));
    EXPECT_EQ(std::vector<unsigned>{0}, u32s(first, "http.cached"));
    EXPECT_EQ("first body", text(first, "http.sc-content"));
    EXPECT_EQ(hexDigest(EVP_md5(), "first body"), text(first, "http.sc-content-md5-hash"));
    EXPECT_EQ(hexDigest(EVP_sha512(), "first body"), text(first, "http.sc-content-sha512-hash"));
    EXPECT_EQ("GET /one?a=1 HTTP/1.1\r\nHost: example.test\r\n\r\n", text(first, "http.cs-headers"));
    EXPECT_EQ("/two", text(second, "http.uri"));
    EXPECT_EQ(std::vector<unsigned>{1}, u32s(second, "http.cached"));
    EXPECT_TRUE(texts(second, "http.sc-content").empty());
    EXPECT_TRUE(texts(second, "http.sc-content-md5-hash").empty());
    EXPECT_TRUE(texts(second, "http.form-data").empty());
}

// The engine's strings may end in a NUL: it is in no term and in no text the handler keeps and
// compares (method, header name, content type), and what one transaction kept is gone in the next.
TEST_F(HttpHandlerTest, ValuesEndingInANulAndWhatTheNextTransactionKeeps) {
    const auto nul = [](const char* s) { return std::string(s) + '\0'; };
    packet(true);
    feed(1, "", 1, QMDPI_DT_NONE);
    feed(555, nul("POST"), 1);
    feed(82, nul("/form"), 1);
    feed(66, nul("example.test"), 1);
    header(nul("Content-Type"), nul("application/x-www-form-urlencoded"), 1);
    feed(530, "a=1&b=%41", 1, QMDPI_DT_BINARY);
    response(200);
    header(nul("Server"), nul("s"), 2);
    request("GET", "/two");
    response(200);
    endOfTransaction();
    ASSERT_EQ(2u, events.size());
    const auto& first = *events[0];
    const auto& second = *events[1];
    EXPECT_EQ("POST", text(first, "http.method"));
    EXPECT_EQ("/form", text(first, "http.uri"));
    EXPECT_EQ("example.test", text(first, "http.host"));
    EXPECT_EQ("application/x-www-form-urlencoded", text(first, "http.cs-content-type"));
    EXPECT_EQ("a=1&b=A", text(first, "http.form-data"));
    EXPECT_EQ("s", text(first, "http.server"));
    EXPECT_EQ("GET", text(second, "http.method"));
    EXPECT_EQ("/two", text(second, "http.uri"));
    EXPECT_TRUE(texts(second, "http.cs-content-type").empty());
    EXPECT_TRUE(texts(second, "http.form-data").empty());
    EXPECT_TRUE(texts(second, "http.server").empty());
}

TEST_F(HttpHandlerTest, UriQueryAndPathParameters) {
    packet(true);
    feed(555, "GET", 1);
    feed(82, "/a;b?c=1", 1);
    feed(85, "/a;b?c=1", 1);
    endOfTransaction();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("c=1", text(*events[0], "http.uri-query"));
    EXPECT_EQ("b?c=1", text(*events[0], "http.uri-parm"));
    EXPECT_EQ("/a", text(*events[0], "http.uri-stem"));
}

TEST_F(HttpHandlerTest, AgeIsASignedWholeNumberOrNothing) {
    for (const auto& [age, want] : std::vector<std::pair<std::string, std::vector<int>>>{
             {"12x", {}}, {"", {}}, {"-5", {-5}}, {"300", {300}}}) {
        events.clear();
        request("GET", "/");
        feed(104, age, 2);
        endOfTransaction();
        ASSERT_EQ(1u, events.size()) << age;
        std::vector<int> got;
        const auto range = events[0]->equal_range(vocabulary().findTerm("http.age"));
        for (auto it = range.first; it != range.second; ++it) got.push_back(boost::get<int>(it->value));
        EXPECT_EQ(want, got) << age;
    }
}

TEST_F(HttpHandlerTest, BodyPastTheFieldLimitIsLeftOutButDigested) {
    QosmosProtocol::m_max_field_size = 12;
    request("GET", "/");
    response(200);
    feed(530, "0123456789", 2, QMDPI_DT_BINARY);
    feed(530, "abcdef", 2, QMDPI_DT_BINARY);  // would pass the limit: left out
    feed(530, "XY", 2, QMDPI_DT_BINARY);      // still fits
    finish();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("0123456789XY", text(*events[0], "http.sc-content"));
    EXPECT_EQ(hexDigest(EVP_md5(), "0123456789abcdefXY"), text(*events[0], "http.sc-content-md5-hash"));
}

TEST_F(HttpHandlerTest, ClientAddressFromForwardedForOrTheFlow) {
    request("GET", "/");
    header("X-Forwarded-For", "10.1.2.3, 192.0.2.7", 1);
    endOfTransaction();
    request("GET", "/", true);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(std::vector<std::string>{"192.0.2.7"}, texts(*events[0], "http.c-ip"));
    EXPECT_EQ(1u, texts(*events[1], "http.c-ip").size());  // the flow's client address
    EXPECT_NE("192.0.2.7", text(*events[1], "http.c-ip"));
}

TEST_F(HttpHandlerTest, FormData) {
    struct Case {
        std::string method, uri, type, body, want;
    };
    const Case cases[] = {
        {"GET", "/f?a=%41", "", "", "a=%41"},
        {"POST", "/f", "application/x-www-form-urlencoded", "a=%41", "a=A"},
        {"POST", "/f", "multipart/form-data; boundary=XX",
         "--XX\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--XX--\r\n", "n=v"},
        {"PUT", "/f?a=1", "application/x-www-form-urlencoded", "a=1", ""},
    };
    for (const auto& c : cases) {
        events.clear();
        request(c.method, c.uri);
        if (!c.type.empty()) header("Content-Type", c.type, 1);
        if (!c.body.empty()) feed(530, c.body, 1, QMDPI_DT_BINARY);
        endOfTransaction();
        ASSERT_EQ(1u, events.size()) << c.method;
        EXPECT_EQ(c.want, text(*events[0], "http.form-data")) << c.method << " " << c.uri;
    }
}

TEST_F(HttpHandlerTest, ResponseCharsetFromTheTypeOrTheHtmlMeta) {
    std::set<TermRef> wanted = {vocabulary().findTerm("http.event"),
                                vocabulary().findTerm("http.sc-content")};
    HttpProtocolHandler::setEventTerms(vocabulary(), wanted);
    const std::string body = "<html><head><META CHARSET=iso-8859-1></head>caf\xe9</html>";
    for (const auto& [type, converted] :
         std::vector<std::pair<std::string, bool>>{{"text/html", true}, {"Text/HTML", false}}) {
        events.clear();
        request("GET", "/");
        response(200);
        header("Content-Type", type, 2);
        feed(530, body, 2, QMDPI_DT_BINARY);
        finish();
        ASSERT_EQ(1u, events.size());
        const std::string got = text(*events[0], "http.sc-content");
        EXPECT_EQ(converted, got.find("caf\xc3\xa9") != std::string::npos) << type;
    }
}

TEST_F(HttpHandlerTest, TransactionWithoutAResponseIsEmittedWithItsState) {
    request("POST", "/upload");  // no 617 before the flow ends
    header("Content-Length", "100", 1);
    EXPECT_TRUE(finish());
    ASSERT_EQ(1u, events.size());
    const auto& e = *events[0];
    EXPECT_EQ(std::vector<unsigned>{3}, u32s(e, "flow.request-status"));
    EXPECT_EQ(std::vector<unsigned>{0}, u32s(e, "flow.response-status"));
    EXPECT_EQ(std::vector<unsigned>{0}, u32s(e, "flow.sc-reply-time"));
    EXPECT_EQ(std::vector<unsigned>{0}, u32s(e, "flow.data-center-time"));
    boost::posix_time::ptime requestEnd, responseStart;
    ASSERT_TRUE(e.getDateTime(vocabulary().findTerm("time.request-end-time"), requestEnd));
    ASSERT_TRUE(e.getDateTime(vocabulary().findTerm("time.response-start-time"), responseStart));
    EXPECT_EQ(requestEnd, responseStart);
}

TEST_F(HttpHandlerTest, ShortBodyAndGapsMarkTheResponseIncomplete) {
    request("GET", "/");
    response(200);
    header("Content-Length", "100", 2);
    feed(530, std::string(80, 'b'), 2, QMDPI_DT_BINARY);
    finish();
    request("GET", "/");
    response(200);
    packet(false);
    ctx.data = nullptr;  // a gap in the response
    h.processFlowContext(events, ctx, flowtest::terms());
    packet(false);
    feed(530, "tail", 2, QMDPI_DT_BINARY);
    finish();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(std::vector<unsigned>{1}, u32s(*events[0], "flow.response-status"));
    EXPECT_EQ(std::vector<unsigned>{2}, u32s(*events[1], "flow.response-status"));
}

TEST_F(HttpHandlerTest, ReplyTimeRunsFromTheLastRequestPacketToTheFirstResponsePacket) {
    request("GET", "/");
    packet(true, 500);
    h.processFlowContext(events, ctx, flowtest::terms());
    packet(false, 2500);  // first response packet 2.5 ms after the last request packet
    feed(1, "", 2, QMDPI_DT_NONE);
    feedU32(22, 200, 2);
    packet(false, 1000);
    h.processFlowContext(events, ctx, flowtest::terms());
    finish();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>{2500}, u32s(*events[0], "flow.sc-reply-time"));
    EXPECT_EQ(std::vector<unsigned>{1000}, u32s(*events[0], "flow.sc-send-time"));
    EXPECT_EQ(std::vector<unsigned>{3500}, u32s(*events[0], "flow.data-center-time"));
}

TEST_F(HttpHandlerTest, ExtractedFilesCarryDigestAndContent) {
    HttpProtocolHandler::m_extract_response_content_as_file = true;
    request("GET", "/f");
    response(200);
    feed(530, "0123456789", 2, QMDPI_DT_BINARY);
    finish();
    ASSERT_EQ(1u, events.size());
    ferrowind::Blob value;
    ASSERT_TRUE(events[0]->getBlob(vocabulary().findTerm("flow.response-extracted-file"), value));
    ASSERT_EQ(48u, value.length());
    const std::string v(value.get(), value.length());
    EXPECT_EQ(std::string("\x20\x00", 2), v.substr(0, 2));
    EXPECT_EQ(hexDigest(EVP_md5(), "0123456789"), v.substr(2, 32));
    EXPECT_EQ(std::string("\x0a\x00\x00\x00", 4), v.substr(34, 4));
    EXPECT_EQ("0123456789", v.substr(38));
    EXPECT_EQ(std::vector<unsigned>{10}, u32s(*events[0], "http.file-size"));

    // The size bound: a chunk that does not fit is dropped, a later one that fits is kept.
    events.clear();
    QosmosProtocol::m_max_files_sizes_to_extract = 100;
    HttpProtocolHandler::m_extract_request_content_as_file = true;
    request("POST", "/up");
    for (int n : {60, 60, 30}) feed(530, std::string(static_cast<std::size_t>(n), 'r'), 1, QMDPI_DT_BINARY);
    endOfTransaction();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>{90}, u32s(*events[0], "http.file-size"));
    EXPECT_TRUE(texts(*events[0], "flow.response-extracted-file").empty());
}

TEST_F(HttpHandlerTest, MultipartPartsBecomeRequestFiles) {
    HttpProtocolHandler::m_extract_request_content_as_file = true;
    request("POST", "/up");
    for (const char* part : {"alpha", "beta"}) {
        feed(37, "", 1, QMDPI_DT_NONE);
        feed(40, std::string(part) + ".txt", 1);
        feed(39, part, 1, QMDPI_DT_BINARY);
        feed(530, "raw multipart bytes", 1, QMDPI_DT_BINARY);  // body bytes go to parts only
    }
    feed(80, "", 1, QMDPI_DT_NONE);
    endOfTransaction();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ((std::vector<unsigned>{5, 4}), u32s(*events[0], "http.file-size"));
    EXPECT_EQ((std::vector<std::string>{"alpha.txt", "beta.txt"}), texts(*events[0], "http.part-filename"));
}

TEST_F(HttpHandlerTest, EndMarkWithoutMethodLeavesTheTransactionOpen) {
    packet(true);
    feed(82, "/no-method", 1);
    EXPECT_FALSE(endOfTransaction());
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(finish());
    EXPECT_EQ(1u, events.size());
    EXPECT_FALSE(finish());  // nothing pending any more
}

// What the handler reads back from its own events (the status and a body's coding for its
// completeness, the content type for its charset, the query for a GET's form data) is built
// even when no stream takes it: the taken terms hold what they hold with every term built.
TEST_F(HttpHandlerTest, TermsNoStreamTakesAreLeftOutWithoutChangingTheTakenOnes) {
    const auto taken =
        handlertest::wanted({"http.event", "flow.response-status", "http.form-data", "http.sc-content"});
    HttpProtocolHandler::setEventTerms(vocabulary(), taken);
    const auto transactions = [&] {
        events.clear();
        // A HEAD and a 304 announce a length they do not carry; a coded body's is the coded one.
        for (const auto& [method, status] : {std::pair<const char*, unsigned>{"HEAD", 200}, {"GET", 304}}) {
            request(method, "/");
            response(status);
            header("Content-Length", "100", 2);
            endOfTransaction();
        }
        request("GET", "/z");
        response(200);
        header("Content-Encoding", "gzip", 2);
        header("Content-Length", "5", 2);
        feed(530, "the decoded body", 2, QMDPI_DT_BINARY);
        endOfTransaction();
        request("GET", "/f?a=%41");
        response(200);
        header("Content-Type", "text/plain; charset=iso-8859-1", 2);
        feed(530, "caf\xe9", 2, QMDPI_DT_BINARY);
        endOfTransaction();
        return events;
    };
    std::set<TermRef> every;
    for (TermRef ref = 1; ref <= vocabulary().getLastTermRef(); ++ref) every.insert(ref);
    // The marks are process-wide: every term is taken again whatever the test does.
    struct Restore {
        const std::set<TermRef>& every;
        ~Restore() { ferrowind::FlowTerms::setUsedTerms(vocabulary(), every); }
    } restore{every};

    ferrowind::FlowTerms::setUsedTerms(vocabulary(), every);
    const auto all = transactions();
    ferrowind::FlowTerms::setUsedTerms(vocabulary(), taken);
    const auto some = transactions();
    ASSERT_EQ(4u, all.size());
    ASSERT_EQ(all.size(), some.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (const TermRef ref : taken) {
            const std::string id = vocabulary().getTerm(ref).id;
            EXPECT_EQ(texts(*all[i], id), texts(*some[i], id)) << i << " " << id;
        }
        EXPECT_TRUE(all[i]->isDefined(vocabulary().findTerm("http.uri")));
        EXPECT_FALSE(some[i]->isDefined(vocabulary().findTerm("http.uri"))) << i;
    }
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::vector<unsigned>{3}, u32s(*all[i], "flow.response-status"));
    EXPECT_EQ("a=%41", text(*all[3], "http.form-data"));
    EXPECT_EQ("caf\xc3\xa9", text(*all[3], "http.sc-content"));
}

}  // namespace http_handler_test
