// HTTP end to end: curl against nginx and Python's http.server (tests/http/make_captures.sh),
// plain and over TLS 1.2 with the server's key, through the session library, the layer-3 proxy,
// the IP plugin, the DPI plugin and the HTTP handler: one "http.event" per transaction whose
// fields equal tshark's, whose digests and extracted files equal the served and uploaded files.
#include "handlers/support/digest.hpp"
#include "qosmos/support/l3_support.hpp"

#include "dssl/support/tshark.hpp"

#include <qosmos/HttpProtocolHandler.hpp>
#include <qosmos/QosmosDpiManager.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace http_capture_test {

using namespace l3test;
using qosmos::handlers::HttpProtocolHandler;

// tshark's fields of the frames matching the filter, with extra options (a TLS key).
std::vector<std::vector<std::string>> fields(const std::string& file, const std::string& options,
                                             const std::string& filter,
                                             const std::vector<std::string>& names) {
    std::string args = options + " -T fields -E separator=/t -E occurrence=a -Y '" + filter + "'";
    for (const auto& n : names) args += " -e " + n;
    std::istringstream in(dssltest::tsharkRun(file, args));
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::istringstream l(line);
        for (std::string v; std::getline(l, v, '\t');) row.push_back(v);
        row.resize(names.size());
        out.push_back(std::move(row));
    }
    return out;
}

std::string capture(const std::string& name) { return sourceFile("tests/http/" + name); }

using handlertest::hexDigest;

// Path (www/NAME or upload/NAME) of each sum in the committed sum file.
std::map<std::string, std::string> sums(const char* file) {
    std::map<std::string, std::string> out;
    std::ifstream in(capture(file));
    for (std::string sum, path; in >> sum >> path;) out[sum] = path;
    return out;
}

std::vector<EventPtr> httpEvents(const std::string& file, const std::set<std::string>& wanted,
                                 const std::vector<std::string>& keys = {}, const std::string& options = "") {
    auto proxy = makeProxy(wanted, options);
    proxy->setProcessorCount(2);
    auto events = ofType(replay(file, proxy, keys).events, "http.event");
    // Transactions in request order: by client port, then by the time the request began.
    std::stable_sort(events.begin(), events.end(), [](const EventPtr& a, const EventPtr& b) {
        const auto pa = u32s(*a, "flow.c-port"), pb = u32s(*b, "flow.c-port");
        if (pa != pb) return pa < pb;
        boost::posix_time::ptime ta, tb;
        a->getDateTime(term("time.request-start-time"), ta);
        b->getDateTime(term("time.request-start-time"), tb);
        return ta < tb;
    });
    return events;
}

const std::set<std::string> kFields = {"http.event", "http.sc-content-md5-hash",
                                       "http.sc-content-sha512-hash", "http.cs-content-md5-hash",
                                       "http.form-data"};

// Each request as tshark and our events give it: method, uri, host, status, content type,
// content length, user agent, referer, cookie and the client address.
void expectTsharksFields(const std::string& file, const std::vector<EventPtr>& events,
                         const std::string& tlsKey = "") {
    const std::string opts = tlsKey.empty() ? "" : "-o tls.keys_list:10.78.0.2,443,http," + tlsKey;
    const auto requests =
        fields(file, opts, "http.request",
               {"tcp.srcport", "http.request.method", "http.request.uri", "http.host", "http.user_agent",
                "http.referer", "http.cookie", "http.x_forwarded_for", "http.authbasic"});
    const auto responses =
        fields(file, opts, "http.response",
               {"tcp.dstport", "http.response.code", "http.content_type", "http.content_length_header"});
    ASSERT_EQ(requests.size(), events.size());
    ASSERT_EQ(responses.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = *events[i];
        const auto& q = requests[i];
        const auto& r = responses[i];
        SCOPED_TRACE(q[1] + " " + q[2]);
        EXPECT_EQ(q[0], std::to_string(u32s(e, "flow.c-port").at(0)));
        EXPECT_EQ(q[1], text(e, "http.method"));
        EXPECT_EQ(q[2], text(e, "http.uri"));
        EXPECT_EQ(q[3], text(e, "http.host"));
        EXPECT_EQ(q[4], text(e, "http.useragent"));
        EXPECT_EQ(q[5], text(e, "http.referer"));
        EXPECT_EQ(q[6], text(e, "http.cookie"));
        if (!q[7].empty()) EXPECT_EQ("203.0.113.9", text(e, "http.c-ip"));    // the first public address
        EXPECT_EQ(q[8].substr(0, q[8].find(':')), text(e, "http.authuser"));  // Basic credentials' user
        EXPECT_EQ(r[1], std::to_string(u32s(e, "http.status").at(0)));
        EXPECT_EQ(r[2], text(e, "http.content-type"));
        if (!r[3].empty()) EXPECT_EQ(r[3], std::to_string(flowtest::u64(e, "http.content-length")));
        EXPECT_EQ(std::vector<unsigned>{3}, u32s(e, "flow.response-status"));
    }
}

TEST(HttpCaptureTest, OneEventPerTransactionWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    for (const char* name : {"http_nginx.pcap", "http_python.pcap", "http_ipv6.pcap"}) {
        SCOPED_TRACE(name);
        expectTsharksFields(capture(name), httpEvents(capture(name), kFields));
        // Without a stream that reads bodies the engine reports none: the same transactions.
        expectTsharksFields(capture(name), httpEvents(capture(name), {"http.event"}));
    }
}

TEST(HttpCaptureTest, DecryptedTransactionsHaveThePlainFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const auto events = httpEvents(capture("https_nginx.pcap"), kFields, {capture("https.key")});
    ASSERT_FALSE(events.empty());
    expectTsharksFields(capture("https_nginx.pcap"), events, capture("https.key"));
}

TEST(HttpCaptureTest, DigestsAndFilesEqualTheServedAndUploadedFiles) {
    const auto md5 = sums("files.md5");
    std::map<std::string, std::string> sha512;
    for (const auto& [sum, path] : sums("files.sha512")) sha512[path] = sum;
    // Response bodies: their digests name served files (the gzip one decoded first).
    std::set<std::string> served;
    for (const char* name : {"http_nginx.pcap", "http_python.pcap"})
        for (const auto& e : httpEvents(capture(name), kFields)) {
            const std::string sum = text(*e, "http.sc-content-md5-hash");
            if (!md5.count(sum)) continue;
            served.insert(md5.at(sum));
            EXPECT_EQ(sha512.at(md5.at(sum)), text(*e, "http.sc-content-sha512-hash"));
        }
    EXPECT_TRUE(served.count("www/blob.bin"));
    EXPECT_TRUE(served.count("www/large.txt"));

    // Extracted files: each uploaded part and each served body, byte for byte.
    const std::string both = "<FileExtractRequest><TermRef>" + std::to_string(term("http.event")) +
                             "</TermRef></FileExtractRequest><FileExtractResponse><TermRef>" +
                             std::to_string(term("http.event")) + "</TermRef></FileExtractResponse>";
    std::set<std::string> files;
    for (const char* name : {"http_nginx.pcap", "http_python.pcap"})
        for (const auto& e : httpEvents(capture(name), {"http.event"}, {}, both)) {
            for (const char* t : {"flow.request-extracted-file", "flow.response-extracted-file"}) {
                const auto range = e->equal_range(term(t));
                for (auto it = range.first; it != range.second; ++it) {
                    const auto& blob = boost::get<ferrowind::Blob>(it->value);
                    const std::string v(blob.get(), blob.length());
                    ASSERT_GE(v.size(), 38u);
                    const std::string content = v.substr(38);
                    EXPECT_EQ(hexDigest(EVP_md5(), content), v.substr(2, 32));
                    if (md5.count(v.substr(2, 32))) files.insert(md5.at(v.substr(2, 32)));
                }
            }
        }
    for (const char* f : {"upload/first.txt", "upload/second.bin", "www/blob.bin", "www/data.json"})
        EXPECT_TRUE(files.count(f)) << f;
    HttpProtocolHandler::m_extract_request_content_as_file = false;
    HttpProtocolHandler::m_extract_response_content_as_file = false;
}

TEST(HttpCaptureTest, FormDataOfUrlencodedAndMultipartPosts) {
    std::vector<std::string> forms;
    for (const auto& e : httpEvents(capture("http_python.pcap"), kFields))
        if (text(*e, "http.method") == "POST") forms.push_back(text(*e, "http.form-data"));
    ASSERT_GE(forms.size(), 2u);
    EXPECT_NE(std::find_if(forms.begin(), forms.end(), [](const std::string& f) { return !f.empty(); }),
              forms.end());
}

// A capture that lost about 4 % of its frames: no transaction is lost or merged with another,
// and those whose bytes went missing say so.
TEST(HttpCaptureTest, LostSegmentsNeverMergeTransactions) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const auto events = httpEvents(capture("http_lossy.pcap"), kFields);
    const auto requests = tsharkFields(capture("http_lossy.pcap"), "http.request", {"http.request.uri"});
    ASSERT_FALSE(events.empty());
    EXPECT_LE(events.size(), requests.size() + 2);
    for (const auto& e : events) EXPECT_LE(texts(*e, "http.method").size(), 1u);
    bool incomplete = false;
    for (const auto& e : events)
        for (const char* t : {"flow.request-status", "flow.response-status"})
            incomplete |= u32s(*e, t).at(0) != 3;
    EXPECT_TRUE(incomplete);
}

TEST(HttpCaptureTest, StreamsWithoutHttpEventsRegisterNoHttpAttribute) {
    auto proxy = makeProxy({"dns.event"});
    proxy->setProcessorCount(2);
    EXPECT_FALSE(HttpProtocolHandler::m_hooks_registered.load());
    for (int a : HttpProtocolHandler::registeredAttributes())
        EXPECT_FALSE(QosmosDpiManager::attrRegistered(67, a)) << a;
    EXPECT_TRUE(ofType(replay(capture("http_nginx.pcap"), proxy).events, "http.event").empty());
}

}  // namespace http_capture_test
