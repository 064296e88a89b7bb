// The HTTP parser on the reassembled streams of real peers' captures
// (tests/http/), with tshark reading the same captures as the oracle.
#include <dozi/http/content_decoder.hpp>
#include <dozi/http/form.hpp>
#include <dozi/http/parser.hpp>

#include "dssl/support/tshark.hpp"
#include "support/http_streams.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace http_parser_captures_test {

using namespace dozi::http;
using boost::system::error_code;

namespace {

const std::string DIR = std::string(MF_SOURCE_DIR) + "/tests/http/";
const std::string TLS_OPTION = "-o tls.keys_list:10.78.0.2,443,http," + DIR + "https.key";

std::string md5(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

// files.md5: "sum  www/NAME" lines.
std::map<std::string, std::string> sums() {
    std::map<std::string, std::string> out;
    std::ifstream in(DIR + "files.md5");
    std::string sum, name;
    while (in >> sum >> name) out[name] = sum;
    return out;
}

// One direction of a conversation parsed message by message; after an error
// or a lost message start, data is passed over until a piece that can start
// a message (what a decoder's recovery does).
template <class M>
std::vector<M> parseDirection(const dozitest::TcpConversation& c, bool fromClient,
                              const std::vector<request>& requests = {}, std::size_t max_content = 1 << 20,
                              const parser::body_callback& callback = {}) {
    std::vector<M> out;
    parser p(fromClient, max_content);
    p.set_body_callback(callback);
    M m;
    auto prepare = [&] {
        if constexpr (std::is_same_v<M, response>)
            if (out.size() < requests.size()) m.set_request_method(requests[out.size()].get_method());
    };
    auto restart = [&] {
        m.clear();
        p.reset();
        prepare();
    };
    prepare();
    bool lost = false;
    for (const auto& piece : c.pieces) {
        if (piece.fromClient != fromClient) continue;
        error_code ec;
        if (piece.gap) {
            if (lost) continue;
            const boost::tribool r = p.parse_missing_data(m, piece.gap, ec);
            if (r == true) {
                out.push_back(m);
                restart();
            } else if (r == false) {
                lost = true;
            }
            continue;
        }
        if (lost) {
            const bool start = fromClient
                                   ? piece.data.rfind("GET ", 0) == 0 || piece.data.rfind("POST ", 0) == 0 ||
                                         piece.data.rfind("HEAD ", 0) == 0
                                   : piece.data.rfind("HTTP/1.", 0) == 0;
            if (!start) continue;
            lost = false;
            restart();
        }
        p.set_read_buffer(piece.data.data(), piece.data.size());
        while (p.bytes_available() > 0) {
            const boost::tribool r = p.parse(m, ec);
            if (r == false) {
                lost = true;
                break;
            }
            if (r == true) {
                out.push_back(m);
                restart();
            }
        }
    }
    if (!lost && p.get_total_bytes_read() > 0) {
        p.finish(m);
        if (m.is_valid()) out.push_back(m);
    }
    return out;
}

struct Parsed {
    dozitest::TcpConversation conversation;
    std::vector<request> requests;
    std::vector<response> responses;
};

std::vector<Parsed> parseCapture(const std::string& file, const std::vector<std::string>& keys = {}) {
    std::vector<Parsed> out;
    for (auto& c : dozitest::replayStreams(DIR + file, keys)) {
        Parsed p;
        p.requests = parseDirection<request>(c, true);
        p.responses = parseDirection<response>(c, false, p.requests);
        p.conversation = std::move(c);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::vector<std::string>> tsharkFields(const std::string& file, const std::string& options,
                                                   const std::string& filter,
                                                   const std::vector<std::string>& fields) {
    std::string args = options + " -Y '" + filter + "' -T fields -E occurrence=f";
    for (const auto& f : fields) args += " -e " + f;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(dssltest::tsharkRun(DIR + file, args));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        std::size_t at = 0;
        while (true) {
            const std::size_t tab = line.find('\t', at);
            // a field's value has no surrounding blanks (RFC 9110 5.5); tshark keeps them
            std::string value = line.substr(at, tab - at);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            row.push_back(value);
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        rows.push_back(row);
    }
    return rows;
}

std::string uriOf(const request& r) {
    return r.get_resource() + (r.get_query_string().empty() ? "" : "?" + r.get_query_string());
}

// Every request and response the parser found, field by field, against
// tshark's reading of the same capture, per client port in frame order.
void compareWithTshark(const std::string& file, const std::vector<Parsed>& parsed,
                       const std::string& options = {}) {
    std::map<std::string, std::vector<std::vector<std::string>>> want_req, want_res, got_req, got_res;
    for (auto& row : tsharkFields(
             file, options, "http.request",
             {"tcp.srcport", "http.request.method", "http.request.uri", "http.host", "http.user_agent",
              "http.referer", "http.cookie", "http.content_type", "http.content_length_header"})) {
        const std::string port = row[0];
        row.erase(row.begin());
        want_req[port].push_back(row);
    }
    for (auto& row : tsharkFields(file, options, "http.response",
                                  {"tcp.dstport", "http.response.code", "http.content_type",
                                   "http.content_length_header", "http.server"})) {
        const std::string port = row[0];
        row.erase(row.begin());
        want_res[port].push_back(row);
    }
    for (const auto& p : parsed) {
        const std::string port = std::to_string(p.conversation.clientPort);
        for (const auto& r : p.requests)
            got_req[port].push_back({r.get_method(), uriOf(r), r.get_header("Host"),
                                     r.get_header("User-Agent"), r.get_header("Referer"),
                                     r.get_header("Cookie"), r.get_header("Content-Type"),
                                     r.get_header("Content-Length")});
        for (const auto& r : p.responses)
            got_res[port].push_back({std::to_string(r.get_status_code()), r.get_header("Content-Type"),
                                     r.get_header("Content-Length"), r.get_header("Server")});
    }
    ASSERT_FALSE(want_req.empty());
    EXPECT_EQ(want_req, got_req);
    EXPECT_EQ(want_res, got_res);
}

}  // namespace

class HttpParserCaptures : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    }
};

TEST_F(HttpParserCaptures, FieldsAgreeWithTshark) {
    for (const char* file : {"http_nginx.pcap", "http_python.pcap", "http_ipv6.pcap"}) {
        SCOPED_TRACE(file);
        const auto parsed = parseCapture(file);
        for (const auto& p : parsed) {
            ASSERT_EQ(p.requests.size(), p.responses.size());
            for (const auto& r : p.responses) EXPECT_EQ(message::STATUS_OK, r.get_status());
        }
        compareWithTshark(file, parsed);
    }
    const auto tls = parseCapture("https_nginx.pcap", {DIR + "https.key"});
    compareWithTshark("https_nginx.pcap", tls, TLS_OPTION);
    ASSERT_EQ(1u, tls.size());
    ASSERT_EQ(1u, tls[0].requests.size());
    EXPECT_EQ("tls", tls[0].requests[0].get_query("over"));
    EXPECT_EQ("tls1", tls[0].requests[0].get_cookie("session"));
}

TEST_F(HttpParserCaptures, NginxExchanges) {
    const auto parsed = parseCapture("http_nginx.pcap");
    const auto sum = sums();
    ASSERT_EQ(8u, parsed.size());
    // query string and cookies
    const request& get = parsed[0].requests.at(0);
    EXPECT_EQ("flow events", get.get_query("q"));
    EXPECT_EQ("en", get.get_query("lang"));
    EXPECT_EQ("abc123", get.get_cookie("session"));
    EXPECT_EQ("dark", get.get_cookie("theme"));
    // the first public address of X-Forwarded-For
    std::string ip;
    EXPECT_TRUE(parser::parse_forwarded_for(parsed[1].requests.at(0).get_header("X-Forwarded-For"), ip));
    EXPECT_EQ("203.0.113.9", ip);
    EXPECT_EQ(404u, parsed[2].responses.at(0).get_status_code());
    // keep-alive: four exchanges, the binary body whole
    ASSERT_EQ(4u, parsed[3].responses.size());
    EXPECT_EQ(301u, parsed[3].responses[1].get_status_code());
    EXPECT_EQ(sum.at("www/blob.bin"), md5(parsed[3].responses[2].get_content_view()));
    EXPECT_EQ(sum.at("www/data.json"), md5(parsed[3].responses[3].get_content_view()));
    // gzip + chunked: the chunks joined, then decoded
    const response& gz = parsed[4].responses.at(0);
    EXPECT_TRUE(gz.is_chunked());
    std::string text;
    EXPECT_TRUE(content_decoder::decode(content_decoder::coding_of(gz.get_header("Content-Encoding")),
                                        gz.get_content_view(), 1 << 20, text));
    EXPECT_EQ(sum.at("www/large.txt"), md5(text));
    // HEAD: a Content-Length and no body
    EXPECT_EQ("43", parsed[5].responses.at(0).get_header("Content-Length"));
    EXPECT_EQ(0u, parsed[5].responses[0].get_content_length());
    // Basic auth: 401, then 200 with the credentials, on one connection
    ASSERT_EQ(2u, parsed[6].responses.size());
    EXPECT_EQ(401u, parsed[6].responses[0].get_status_code());
    EXPECT_EQ("Basic dXNlcjpzZWNyZXQ=", parsed[6].requests[1].get_header("Authorization"));
    EXPECT_EQ(200u, parsed[6].responses[1].get_status_code());
    EXPECT_EQ(304u, parsed[7].responses.at(0).get_status_code());
}

// Bodies not kept: the callback's digest is the body's.
TEST_F(HttpParserCaptures, DigestOfBodiesNotKept) {
    const auto conversations = dozitest::replayStreams(DIR + "http_nginx.pcap");
    const auto requests = parseDirection<request>(conversations.at(3), true);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<std::string> digests;
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    const auto responses = parseDirection<response>(
        conversations[3], false, requests, 0,
        [&](std::string_view body) { EVP_DigestUpdate(ctx, body.data(), body.size()); });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string all;  // the digest of the four bodies one after another
    ASSERT_EQ(4u, responses.size());
    for (const auto& r : responses) EXPECT_EQ(0u, r.get_content_buffer_size());
    const auto kept = parseDirection<response>(conversations[3], false, requests);
    for (const auto& r : kept) all += std::string(r.get_content_view());
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    EXPECT_EQ(md5(all), hex);
}

TEST_F(HttpParserCaptures, PostsUploadsAndChunks) {
    const auto parsed = parseCapture("http_python.pcap");
    const auto sum = sums();
    ASSERT_EQ(4u, parsed.size());
    // urlencoded body: its fields join the query parameters
    const request& form = parsed[0].requests.at(0);
    EXPECT_EQ("Ada Lovelace", form.get_query("name"));
    EXPECT_EQ("a&b", form.get_query("note"));
    EXPECT_EQ(201u, parsed[1].responses.at(0).get_status_code());
    EXPECT_EQ("{\"event\":\"flow\",\"bytes\":1234}",
              std::string(parsed[1].requests.at(0).get_content_view()));
    // multipart: both files whole
    const request& upload = parsed[2].requests.at(0);
    types::query_params parts;
    ASSERT_TRUE(
        parse_multipart_form_data(parts, upload.get_header("Content-Type"), upload.get_content_view()));
    EXPECT_EQ(sum.at("upload/first.txt"), md5(parts.find("first")->second));
    EXPECT_EQ(sum.at("upload/second.bin"), md5(parts.find("second")->second));
    EXPECT_EQ("two files", parts.find("note")->second);
    // the parts with their file names and types, as a file extractor walks them
    std::vector<std::string> files;
    ASSERT_TRUE(for_each_multipart_part(
        upload.get_header("Content-Type"), upload.get_content_view(), [&](const multipart_part& part) {
            files.push_back(std::string(part.name) + ":" + std::string(part.filename) + ":" +
                            std::string(part.content_type) + ":" + md5(part.content));
        }));
    EXPECT_EQ(
        (std::vector<std::string>{"first:first.txt:text/plain:" + sum.at("upload/first.txt"),
                                  "second:second.bin:application/octet-stream:" + sum.at("upload/second.bin"),
                                  "note:::" + md5("two files")}),
        files);
    // chunk extensions passed over, the trailer kept
    const response& chunked = parsed[3].responses.at(0);
    EXPECT_EQ("first chunk\nsecond, longer chunk of text\nthird\n", std::string(chunked.get_content_view()));
    EXPECT_EQ("done", chunked.get_header("X-Checksum"));
}

// Lost segments: bodies are skipped over the holes, messages whose framing
// is lost are given up, and no message is ever made of two: a response the
// parser calls complete has exactly the served file's bytes.
TEST_F(HttpParserCaptures, LossyCaptureNeverMergesMessages) {
    const auto parsed = parseCapture("http_lossy.pcap");
    const auto sum = sums();
    const std::map<std::string, std::string> file_of_type = {{"application/octet-stream", "www/blob.bin"},
                                                             {"text/html", "www/index.html"},
                                                             {"application/json", "www/data.json"},
                                                             {"text/plain", "www/large.txt"}};
    int complete = 0, partial = 0;
    for (const auto& p : parsed) {
        for (const auto& r : p.requests) {
            const std::string uri = uriOf(r);
            EXPECT_TRUE(uri == "/blob.bin" || uri == "/index.html" || uri == "/large.txt" ||
                        uri == "/data.json")
                << uri;
        }
        for (const auto& r : p.responses) {
            EXPECT_EQ(200u, r.get_status_code());
            const std::string& file = file_of_type.at(r.get_header("Content-Type"));
            if (r.get_status() == message::STATUS_PARTIAL) {
                ++partial;
                continue;
            }
            ASSERT_EQ(message::STATUS_OK, r.get_status());
            ++complete;
            if (file == "www/index.html") continue;  // no sum kept
            std::string body(r.get_content_view());
            if (!r.get_header("Content-Encoding").empty())
                ASSERT_TRUE(
                    content_decoder::decode(content_decoder::gzip, r.get_content_view(), 1 << 20, body));
            EXPECT_EQ(sum.at(file), md5(body)) << file;
        }
    }
    EXPECT_GT(complete, 0);
    EXPECT_GT(partial, 0);
}

}  // namespace http_parser_captures_test
