// The standalone HTTP decoder on the HTTP fixtures (tests/http/make_captures.sh and
// make_protocol_captures.sh), replayed through the session library and the flow handler: one
// "http.event" per exchange whose fields equal tshark's, times that are the capture's, the
// data statuses of gapped exchanges, recovery in a capture that starts inside an exchange,
// and the terms the DPI engine's HTTP handler fills too, equal on the same captures.
#include "http_support.hpp"

#include "dssl/support/tshark.hpp"
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <map>
#include <sstream>

namespace http_protocol_captures_test {

using namespace httptest;
using flowtest::u64;

// The first uint64 value as text, "" without one.
std::string u64s(const Event& e, const char* id) {
    return e.isDefined(term(id)) ? std::to_string(u64(e, id)) : std::string();
}

std::string capture(const std::string& name) { return flowtest::sourceFile("tests/http/" + name); }

unsigned u32(const Event& e, const char* id) {
    const auto v = u32s(e, id);
    return v.empty() ? 4242u : v[0];
}
boost::posix_time::ptime when(const Event& e, const char* id) {
    boost::posix_time::ptime t;
    e.getDateTime(term(id), t);
    return t;
}
// tshark's frame.time_epoch ("1718000000.123456789") as a time, to the microsecond.
boost::posix_time::ptime epoch(const std::string& text) {
    const std::size_t dot = text.find('.');
    const long seconds = std::stol(text.substr(0, dot));
    const long micros =
        dot == std::string::npos ? 0 : std::stol((text.substr(dot + 1) + "000000").substr(0, 6));
    return boost::posix_time::from_time_t(seconds) + boost::posix_time::microseconds(micros);
}

// Exchanges in request order: by client port, then by the time the request began.
void byRequest(std::vector<EventPtr>& events) {
    std::stable_sort(events.begin(), events.end(), [](const EventPtr& a, const EventPtr& b) {
        const auto pa = u32(*a, "flow.c-port"), pb = u32(*b, "flow.c-port");
        if (pa != pb) return pa < pb;
        return when(*a, "time.request-start-time") < when(*b, "time.request-start-time");
    });
}

std::vector<EventPtr> pluginEvents(const std::string& file, const std::vector<std::string>& keys = {}) {
    auto events = l3test::ofType(l3test::replay(file, makePlugin(), keys).events, "http.event");
    byRequest(events);
    return events;
}

std::vector<EventPtr> dpiEvents(const std::string& file) {
    auto proxy = l3test::makeProxy({"http.event"});
    proxy->setProcessorCount(2);
    auto events = l3test::ofType(l3test::replay(file, proxy).events, "http.event");
    byRequest(events);
    return events;
}

// tshark's rows (with extra options: a TLS key), ordered as the events are: by client port, then frame.
std::vector<std::vector<std::string>> rows(const std::string& file, const std::string& filter,
                                           const std::vector<std::string>& fields,
                                           const std::string& options = "") {
    std::string args = options + " -T fields -E separator=/t -E occurrence=f -Y '" + filter + "'";
    for (const auto& f : fields) args += " -e " + f;
    std::istringstream in(dssltest::tsharkRun(file, args));
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::istringstream l(line);
        for (std::string v; std::getline(l, v, '\t');) row.push_back(v);
        row.resize(fields.size());
        out.push_back(std::move(row));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return std::stoul(a[0]) < std::stoul(b[0]); });
    return out;
}

// Each exchange against tshark's request and response: request line, version, URI, user, client
// address, content lengths, status; the request's and the response's last frame give the end times.
void expectTsharksFields(const std::string& file, const std::vector<EventPtr>& events,
                         const std::string& options = "") {
    const auto requests = rows(
        file, "http.request",
        {"tcp.srcport", "http.request.method", "http.request.uri", "http.request.version", "http.authbasic",
         "http.x_forwarded_for", "http.content_length_header", "frame.time_epoch", "ip.src", "ipv6.src"},
        options);
    const auto responses = rows(file, "http.response",
                                {"tcp.dstport", "http.response.code", "http.response.phrase",
                                 "http.content_length_header", "frame.time_epoch", "http.request.method"},
                                options);
    ASSERT_EQ(requests.size(), events.size());
    ASSERT_EQ(responses.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = *events[i];
        const auto& q = requests[i];
        const auto& r = responses[i];
        SCOPED_TRACE(q[1] + " " + q[2]);
        EXPECT_EQ(q[0], std::to_string(u32(e, "flow.c-port")));
        EXPECT_EQ(q[1], text(e, "http.method"));
        EXPECT_EQ(q[2], text(e, "http.uri"));
        EXPECT_EQ(q[3], text(e, "http.cs-version"));
        EXPECT_EQ(q[1] + " " + q[2] + " " + q[3], text(e, "http.request"));
        EXPECT_EQ(q[2].substr(0, q[2].find('?')), text(e, "http.uri-stem"));
        EXPECT_EQ(q[2].find('?') == std::string::npos ? "" : q[2].substr(q[2].find('?') + 1),
                  text(e, "http.uri-query"));
        EXPECT_EQ(q[4].substr(0, q[4].find(':')), text(e, "http.authuser"));
        // The flow's client address when no public one was forwarded (IPv6 written out in full).
        const std::string cip = text(e, "http.c-ip");
        EXPECT_EQ(q[5].empty() ? q[8] + q[9] : "203.0.113.9",
                  cip.find(':') == std::string::npos ? cip : boost::asio::ip::make_address(cip).to_string());
        if (!q[6].empty()) EXPECT_EQ(q[6], std::to_string(u64(e, "http.cs-content-length")));
        EXPECT_EQ(r[1], std::to_string(u32(e, "http.status")));
        EXPECT_EQ(r[2], text(e, "http.comment"));
        if (!r[3].empty()) EXPECT_EQ(r[3], std::to_string(u64(e, "http.content-length")));
        EXPECT_EQ(r[1] == "304" ? 1u : 0u, u32(e, "http.cached"));
        EXPECT_EQ(3u, u32(e, "flow.request-status"));
        EXPECT_EQ(3u, u32(e, "flow.response-status"));
        // Times are the capture's: the request ends with tshark's request frame, the response
        // with its response frame; the durations are their differences.
        const auto requestStart = when(e, "time.request-start-time"),
                   requestEnd = when(e, "time.request-end-time");
        const auto responseStart = when(e, "time.response-start-time");
        const auto responseEnd = when(e, "time.response-end-time");
        EXPECT_EQ(epoch(q[7]), requestEnd);
        EXPECT_EQ(epoch(r[4]), responseEnd);
        EXPECT_LE(requestStart, requestEnd);
        EXPECT_LE(requestEnd, responseStart);
        EXPECT_LE(responseStart, responseEnd);
        EXPECT_EQ((requestEnd - requestStart).total_microseconds(), u32(e, "flow.cs-send-time"));
        EXPECT_EQ((responseStart - requestEnd).total_microseconds(), u32(e, "flow.sc-reply-time"));
        EXPECT_EQ((responseEnd - responseStart).total_microseconds(), u32(e, "flow.sc-send-time"));
        EXPECT_EQ((responseEnd - requestEnd).total_microseconds(), u32(e, "flow.data-center-time"));
    }
}

TEST(HttpProtocolCapturesTest, OneEventPerExchangeWithTsharksFields) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    for (const char* name : {"http_nginx.pcap", "http_python.pcap", "http_ipv6.pcap"}) {
        SCOPED_TRACE(name);
        expectTsharksFields(capture(name), pluginEvents(capture(name)));
    }
}

TEST(HttpProtocolCapturesTest, DecryptedExchangesHaveThePlainFields) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const std::string key = capture("https.key");
    const auto events = pluginEvents(capture("https_nginx.pcap"), {key});
    ASSERT_FALSE(events.empty());
    expectTsharksFields(capture("https_nginx.pcap"), events, "-o tls.keys_list:10.78.0.2,443,http," + key);
}

TEST(HttpProtocolCapturesTest, SimpleRequestSentWithNc) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = capture("http09_nc.pcap");
    // tshark does not take "GET /hello.txt" for HTTP: its TCP payloads are the oracle.
    const auto data =
        dssltest::tsharkFrames(file, "tcp.len > 0", {"tcp.srcport", "tcp.payload", "frame.time_epoch"});
    ASSERT_EQ(2u, data.size());
    const auto events = pluginEvents(file);
    ASSERT_EQ(1u, events.size());
    const Event& e = *events[0];
    EXPECT_EQ(data[0][0], std::to_string(u32(e, "flow.c-port")));
    EXPECT_EQ("474554202f68656c6c6f2e7478740d0a", data[0][1]);  // "GET /hello.txt\r\n"
    EXPECT_EQ("GET", text(e, "http.method"));
    EXPECT_EQ("/hello.txt", text(e, "http.uri"));
    EXPECT_EQ("HTTP/0.9", text(e, "http.cs-version"));
    EXPECT_EQ(0u, u32(e, "http.status"));
    EXPECT_EQ(3u, u32(e, "flow.response-status"));
    EXPECT_EQ(epoch(data[0][2]), when(e, "time.request-start-time"));
    EXPECT_EQ(epoch(data[1][2]), when(e, "time.response-start-time"));
    EXPECT_EQ(epoch(data[1][2]), when(e, "time.response-end-time"));
}

TEST(HttpProtocolCapturesTest, CaptureStartingInsideAnExchangeRecoversAtTheNextRequest) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    // The first frames are the middle of a download: no event for it, the exchanges after it as tshark has
    // them.
    expectTsharksFields(capture("http_nginx_cut.pcap"), pluginEvents(capture("http_nginx_cut.pcap")));
}

TEST(HttpProtocolCapturesTest, LostSegmentsMarkTheirExchanges) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = capture("http_lossy.pcap");
    const auto events = pluginEvents(file);
    const auto requests = rows(file, "http.request", {"tcp.srcport", "http.request.uri"});
    // Every exchange tshark sees is there, none merged with another, even where the server's
    // data was held up behind a hole while the client sent its next request.
    ASSERT_EQ(requests.size(), events.size());
    bool gapped = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event* e = events[i].get();
        SCOPED_TRACE(text(*e, "http.uri"));
        EXPECT_EQ(requests[i][0], std::to_string(u32(*e, "flow.c-port")));
        EXPECT_EQ(requests[i][1], text(*e, "http.uri"));
        EXPECT_EQ(std::vector<unsigned>{200}, u32s(*e, "http.status"));
        EXPECT_EQ(3u, u32(*e, "flow.request-status"));
        const unsigned response = u32(*e, "flow.response-status");
        // A response with a hole is partial, or truncated when the hole ran to its end.
        if (u32(*e, "flow.sc-missing-packets") != 0 && u32(*e, "flow.sc-missing-packets") != 4242u)
            EXPECT_NE(3u, response);
        gapped |= response == 2 || response == 1;
    }
    EXPECT_TRUE(gapped);
}

// The terms both decoders fill, on the same captures, in the same order.
TEST(HttpProtocolCapturesTest, SameTermsAsTheDpiHandler) {
    const char* const texts[] = {"http.method",     "http.uri",      "http.uri-stem",
                                 "http.cs-version", "http.authuser", "http.c-ip"};
    const char* const numbers[] = {"http.status", "flow.c-port", "flow.request-status",
                                   "flow.response-status"};
    const char* const lengths[] = {"http.cs-content-length", "http.content-length"};
    const char* const times[] = {"time.request-start-time", "time.request-end-time",
                                 "time.response-start-time", "time.response-end-time"};
    for (const char* name : {"http_nginx.pcap", "http_python.pcap", "http_ipv6.pcap"}) {
        SCOPED_TRACE(name);
        const auto ours = pluginEvents(capture(name));
        const auto dpi = dpiEvents(capture(name));
        ASSERT_EQ(dpi.size(), ours.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE(text(*ours[i], "http.uri"));
            for (const char* t : texts) EXPECT_EQ(text(*dpi[i], t), text(*ours[i], t)) << t;
            for (const char* t : numbers) EXPECT_EQ(u32s(*dpi[i], t), u32s(*ours[i], t)) << t;
            for (const char* t : lengths) EXPECT_EQ(u64s(*dpi[i], t), u64s(*ours[i], t)) << t;
            for (const char* t : times) EXPECT_EQ(when(*dpi[i], t), when(*ours[i], t)) << t;
        }
    }
}

}  // namespace http_protocol_captures_test
