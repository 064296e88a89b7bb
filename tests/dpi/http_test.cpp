// The HTTP dissector on captures of curl against nginx and Python's http.server: every request's
// and response's fields equal tshark's, and each transaction but a connection's last ends once,
// in the client's direction, with the client's next data, whatever the pieces' sizes.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <dpi/protocol.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace dpi_http_test {

using dpitest::Attr;
using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;

std::string capture(const char* name) { return std::string(MF_SOURCE_DIR) + "/tests/http/" + name; }

// Per client port, one line per request and one per response, as the attributes give them.
struct Seen {
    std::map<uint16_t, std::vector<std::string>> requests, responses;
    std::map<uint16_t, int> ends;                         // end marks, all in the client's direction
    std::map<uint16_t, std::vector<std::string>> bodies;  // of the responses
};

class HttpDissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("http"); }

    // Feeds each conversation in pieces of at most `cut` bytes (0: as delivered).
    Seen dissect(const std::string& file, size_t cut = 0) {
        Seen seen;
        for (const Conversation& c : dpitest::replayInOrder(file)) {
            if (!c.tcp) continue;
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort, c.ip6);
            struct Message {
                bool open = false;
                std::map<int, std::string> fields;
                std::string body;
            } current[2];
            std::string header[2];
            auto flush = [&](int side) {
                Message& m = current[side];
                if (!m.open) return;
                auto field = [&](int id) { return m.fields[id]; };
                if (side == 0)
                    seen.requests[c.clientPort].push_back(field(555) + "|" + field(82) + "|" + field(66) +
                                                          "|" + field(626) + "|" + field(4) + "|" +
                                                          field(21));
                else {
                    seen.responses[c.clientPort].push_back(field(22) + "|" + field(-1) + "|" + field(-2));
                    seen.bodies[c.clientPort].push_back(m.body);
                }
                m = Message{};
            };
            auto take = [&](const Fed& fed) {
                const unsigned dir = fed.flags >> QMDPI_RFLAG_DIR_SHIFT & 3;
                for (const Attr& a : fed.attrs) {
                    const bool client = dir == 3 ? (a.flags & QMDPI_AFLAG_DIR_HINT) != 0 : dir == 1;
                    const int side = client ? 0 : 1;
                    Message& m = current[side];
                    if (a.id == 1) {
                        flush(side);
                        m.open = true;
                    } else if (a.id == 617) {
                        EXPECT_TRUE(client);
                        ++seen.ends[c.clientPort];
                        flush(1);
                    } else if (a.id == 34) {
                        header[side] = a.value;
                        for (char& ch : header[side]) ch = static_cast<char>(std::tolower(ch));
                    } else if (a.id == 35 && header[side] == "content-type") {
                        m.fields[-1] = a.value;
                    } else if (a.id == 35 && header[side] == "content-length") {
                        m.fields[-2] = a.value;
                    } else if (a.id == 22) {
                        m.fields[22] = std::to_string(a.u32());
                    } else if (a.id == 530) {
                        m.body += a.value;
                    } else if (a.id == 555 || a.id == 82 || a.id == 66 || a.id == 626 || a.id == 4 ||
                               a.id == 21) {
                        if (!m.fields[a.id].empty()) m.fields[a.id] += ",";
                        m.fields[a.id] += a.value;
                    }
                }
            };
            for (const auto& piece : c.pieces) {
                const size_t step = cut ? cut : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step)
                    take(e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step)));
            }
            take(e.destroy(f));
            flush(0);
            flush(1);
        }
        return seen;
    }

    Engine e;
};

std::string md5Hex(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

TEST_F(HttpDissectorTest, RequestsAndResponsesAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    for (const char* name : {"http_nginx.pcap", "http_python.pcap", "http_ipv6.pcap"}) {
        const std::string file = capture(name);
        std::map<uint16_t, std::vector<std::string>> requests, responses;
        for (const auto& row :
             dssltest::tsharkFrames(file, "http.request",
                                    {"tcp.srcport", "http.request.method", "http.request.uri", "http.host",
                                     "http.user_agent", "http.referer", "http.cookie"})) {
            std::string line = row[1];
            for (size_t i = 2; i < row.size(); ++i) line += "|" + row[i];
            requests[static_cast<uint16_t>(std::stoi(row[0]))].push_back(line);
        }
        for (const auto& row : dssltest::tsharkFrames(
                 file, "http.response",
                 {"tcp.dstport", "http.response.code", "http.content_type", "http.content_length_header"})) {
            responses[static_cast<uint16_t>(std::stoi(row[0]))].push_back(row[1] + "|" + row[2] + "|" +
                                                                          row[3]);
        }
        ASSERT_FALSE(requests.empty()) << name;
        for (size_t cut : {size_t{0}, size_t{1}, size_t{7}}) {
            const Seen seen = dissect(file, cut);
            EXPECT_EQ(requests, seen.requests) << name << " in pieces of " << cut;
            EXPECT_EQ(responses, seen.responses) << name << " in pieces of " << cut;
            // A transaction ends with the client's next data, the last one with the flow.
            for (const auto& [port, v] : responses)
                EXPECT_EQ(static_cast<int>(v.size()) - 1, seen.ends.count(port) ? seen.ends.at(port) : 0)
                    << name << " port " << port;
        }
    }
}

TEST_F(HttpDissectorTest, DecodedBodiesMatchTheServedFiles) {
    // Served files by digest; the gzip + chunked text and the 150 KB binary arrive whole and decoded.
    std::map<std::string, std::string> served;
    std::ifstream sums(capture("files.md5"));
    for (std::string sum, path; sums >> sum >> path;)
        if (path.rfind("www/", 0) == 0) served[sum] = path.substr(4);
    ASSERT_FALSE(served.empty());
    std::set<std::string> found;
    for (const auto& [port, bodies] : dissect(capture("http_nginx.pcap")).bodies)
        for (const auto& body : bodies)
            if (served.count(md5Hex(body))) found.insert(served[md5Hex(body)]);
    EXPECT_TRUE(found.count("blob.bin")) << "the 150 KB body";
    EXPECT_TRUE(found.count("large.txt")) << "the gzip + chunked body, decoded";
}

// Headers of their own attributes by name (any case) and by side; the framing headers' first value
// counts; names of the same length as a known one are only name/value pairs.
TEST_F(HttpDissectorTest, HeaderAttributesByNameAndSide) {
    qmdpi_flow* f = e.flow(true, 40003, 80);
    std::vector<std::string> seen;
    auto take = [&](const Fed& fed) {
        for (const Attr& a : fed.attrs) {
            if (a.protocol != 67 || a.id == 530 || a.id == 80 || a.id == 617) continue;
            std::string value = a.value;
            if (a.id == 22) value = std::to_string(a.u32());
            if (a.id == 27) {
                uint64_t n = 0;
                std::memcpy(&n, a.value.data(), std::min(a.value.size(), sizeof n));
                value = std::to_string(n);
            }
            seen.push_back(std::to_string(a.id) + "=" + value);
        }
    };
    take(e.feed(f, true,
                "POST /up?x=1 HTTP/1.1\r\nhost: h.test\r\nAccept: */*\r\n"
                "Content-Type: text/plain; charset=x\r\ncontent-type: text/html\r\n"
                "Authorization: Basic dXNlcjpwdw==\r\nPROXY-AUTHORIZATION: Basic cHJveHk6cA==\r\n"
                "X-Forwarded-For: 10.0.0.1, 8.8.8.8\r\nContent-Disposition: attachment; filename=req.txt\r\n"
                "Date: d1\r\nETag: e1\r\nContent-Length: 3\r\n\r\nabc"));
    take(e.feed(f, false,
                "HTTP/1.1 200 OK\r\nHost: h\r\nContent-Type: Text/HTML ; charset=utf-8\r\n"
                "Content-Disposition: attachment; filename=\"r.bin\"\r\ncontent-type: "
                "image/png\r\nAuthorization: Basic dXNlcjpwdw==\r\n"
                "Age: 5\r\nContent-Length: 02\r\nContent-Length: 2\r\n\r\nok"));
    take(e.destroy(f));
    const std::vector<std::string> expected = {
        "1=", "36=POST /up?x=1 HTTP/1.1", "555=POST", "82=/up?x=1", "85=/up", "608=HTTP/1.1", "34=host",
        "35=h.test", "66=h.test", "34=Accept", "35=*/*", "34=Content-Type", "35=text/plain; charset=x",
        "34=content-type", "35=text/html", "34=Authorization", "35=Basic dXNlcjpwdw==", "78=user",
        "34=PROXY-AUTHORIZATION", "35=Basic cHJveHk6cA==", "15=proxy", "34=X-Forwarded-For",
        "35=10.0.0.1, 8.8.8.8", "13=10.0.0.1, 8.8.8.8", "34=Content-Disposition",
        "35=attachment; filename=req.txt", "34=Date", "35=d1", "532=d1", "34=ETag", "35=e1", "105=e1",
        "34=Content-Length", "35=3", "27=3",
        // the response
        "1=", "36=HTTP/1.1 200 OK", "22=200", "34=Host", "35=h", "34=Content-Type",
        "35=Text/HTML ; charset=utf-8", "34=Content-Disposition", "35=attachment; filename=\"r.bin\"",
        "34=content-type", "35=image/png", "34=Authorization", "35=Basic dXNlcjpwdw==", "34=Age", "35=5",
        "104=5", "34=Content-Length", "35=02", "34=Content-Length", "35=2", "27=2", "11=text/html",
        "29=r.bin"};
    EXPECT_EQ(expected, seen);
}

// A gzip body that inflates past the bound is reported up to it, and counted once.
TEST_F(HttpDissectorTest, InflationStopsAtItsBound) {
    const std::string plain((65u << 20), '\0');
    std::string gz(compressBound(static_cast<uLong>(plain.size())) + 32, '\0');
    z_stream z{};
    ASSERT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    ASSERT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    gz.resize(z.total_out);
    deflateEnd(&z);
    qmdpi_flow* f = e.flow(true, 40000, 80);
    e.feed(f, true, "GET /bomb HTTP/1.1\r\nHost: x\r\n\r\n");
    size_t body = 0;
    auto take = [&](const dpitest::Fed& fed) {
        for (const auto& a : fed.attrs)
            if (a.id == 530) body += a.value.size();
    };
    take(e.feed(f, false,
                "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                    "\r\n\r\n"));
    for (size_t at = 0; at < gz.size(); at += 16384) take(e.feed(f, false, gz.substr(at, 16384)));
    e.destroy(f);
    EXPECT_EQ(size_t{64} << 20, body);
    EXPECT_EQ(1u, dpi::protocolCounters(e.engine, 67).errors);
}

}  // namespace dpi_http_test

namespace dpi_http_test {

// A protocol with nothing registered has nothing to report: its flows are offloaded once
// classified, and dissected again once a stream wants its attributes.
TEST(HttpOffloadTest, NothingRegisteredOffloadsOnceClassified) {
    Engine e;
    qmdpi_flow* idle = e.flow(true, 40001, 80);
    const Fed first = e.feed(idle, true, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(67, first.protocol());
    EXPECT_TRUE(first.offload());
    e.destroy(idle);
    e.registerAll("http");
    qmdpi_flow* wanted = e.flow(true, 40002, 80);
    const Fed second = e.feed(wanted, true, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(second.offload());
    EXPECT_FALSE(second.attrs.empty());
    e.destroy(wanted);
}

}  // namespace dpi_http_test
