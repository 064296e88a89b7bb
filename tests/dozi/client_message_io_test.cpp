// Messages on streams: the byte form of failover records and of the debug
// log, and reading exactly one record back.
#include <dozi/http/message_io.hpp>

#include "support/client_peers.hpp"

#include <gtest/gtest.h>
#include <boost/beast/http/error.hpp>

#include <fstream>
#include <sstream>

using boost::system::error_code;
using namespace dozi::http;
namespace bhttp = boost::beast::http;

namespace {

request make_post(const std::string& body) {
    request req("/streams/abc");
    req.set_method(types::REQUEST_METHOD_POST);
    req.set_query_string("a=1&b=x%20y");
    req.add_header("X-Events", "2");
    req.set_content(body);
    return req;
}

std::string written(const message& m, bool headers_only = false) {
    std::ostringstream out;
    error_code ec;
    write_message(out, m, ec, headers_only);
    EXPECT_FALSE(ec) << ec.message();
    return out.str();
}

}  // namespace

TEST(ClientMessageIo, RequestIsWrittenForAKeptAliveConnection) {
    request req = make_post("hello");
    // stale values of the fields the writer owns are replaced, not repeated
    req.add_header("Content-Length", "999");
    req.add_header("connection", "close");
    EXPECT_EQ(
        "POST /streams/abc?a=1&b=x%20y HTTP/1.1\r\nX-Events: 2\r\nConnection: keep-alive\r\n"
        "Content-Length: 5\r\n\r\nhello",
        written(req));
    EXPECT_EQ("GET / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", written(request("/")));

    response res;
    res.set_status_code(201);
    res.set_status_message("Created");
    res.set_content("{}");
    EXPECT_EQ("HTTP/1.1 201 Created\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}", written(res));
    EXPECT_EQ("HTTP/1.1 201 Created\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n",
              written(res, true));
}

TEST(ClientMessageIo, MessageMembersWriteAndReadOneRecord) {
    // the failover records and the debug log use the message's own write/read
    std::stringstream file;
    error_code ec;
    const request& post = make_post("hello");
    EXPECT_EQ(written(post).size(), post.write(file, ec));
    EXPECT_EQ(written(post), file.str());

    request back;
    message& as_message = back;
    ASSERT_TRUE(as_message.read(file, ec)) << ec.message();
    EXPECT_EQ("/streams/abc", back.get_resource());
    EXPECT_EQ("hello", back.get_content_view());
    EXPECT_FALSE(as_message.read(file, ec));
    EXPECT_EQ(bhttp::error::end_of_stream, ec);
}

TEST(ClientMessageIo, LineBreaksInsideFieldsAreRefused) {
    // such a field would turn one stored request into two
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"X-A", "v\r\nX-Injected: 1"},
                                      {"X-A\r\nX-B", "v"},
                                      {"X-A:", "v"},
                                      {"", "v"}}) {
        request req("/");
        req.add_header(name, value);
        std::ostringstream out;
        error_code ec;
        write_message(out, req, ec);
        EXPECT_EQ(boost::asio::error::invalid_argument, ec) << name;
        EXPECT_TRUE(out.str().empty());
    }
    request req("/a b\r\nX: y");
    error_code ec;
    make_header_block(req, true, ec);
    EXPECT_EQ(boost::asio::error::invalid_argument, ec);
    // "?" reads as an empty target: written so, no parser would read it back
    request untargeted("");
    untargeted.set_method("POST");
    make_header_block(untargeted, true, ec);
    EXPECT_EQ(boost::asio::error::invalid_argument, ec);
}

TEST(ClientMessageIo, RecordsReadBackOneAtATimeFromAFile) {
    client_test::temp_dir dir;
    const std::string path = dir.file("con0.log");
    // a body that looks like a request, and one with NUL and high bytes
    const std::string tricky("\r\n\r\nGET /x HTTP/1.1\r\n\r\n", 23);
    const std::string binary("a\0b\xff\r\n", 6);
    const std::string chunked =
        "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4;ext=1\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Trailer: t\r\n\r\n";
    {
        std::ofstream out(path, std::ios::binary);
        error_code ec;
        write_message(out, make_post(tricky), ec);
        write_message(out, make_post(binary), ec);
        out << chunked;
        write_message(out, request("/last"), ec);
        ASSERT_FALSE(ec);
    }
    std::fstream in(path, std::ios::in | std::ios::out | std::ios::binary);
    request req;
    error_code ec;

    ASSERT_TRUE(read_message(in, req, ec)) << ec.message();
    EXPECT_EQ("POST", req.get_method());
    EXPECT_EQ("/streams/abc", req.get_resource());
    EXPECT_EQ("a=1&b=x%20y", req.get_query_string());
    EXPECT_EQ("x y", req.get_query("b"));
    EXPECT_EQ("2", req.get_header("x-events"));
    EXPECT_EQ("keep-alive", req.get_header("Connection"));
    EXPECT_EQ(tricky, req.get_content_view());
    EXPECT_EQ(static_cast<std::streamoff>(written(make_post(tricky)).size()),
              static_cast<std::streamoff>(in.tellg()));

    ASSERT_TRUE(read_message(in, req, ec)) << ec.message();
    EXPECT_EQ(binary, req.get_content_view());
    EXPECT_EQ(binary.size(), req.get_content_length());

    ASSERT_TRUE(read_message(in, req, ec)) << ec.message();
    EXPECT_EQ("/chunked", req.get_resource());
    EXPECT_EQ("wikipedia", req.get_content_view());
    EXPECT_TRUE(req.is_chunked());

    ASSERT_TRUE(read_message(in, req, ec)) << ec.message();
    EXPECT_EQ("/last", req.get_resource());
    EXPECT_EQ("", req.get_content_view());

    EXPECT_FALSE(read_message(in, req, ec));
    EXPECT_EQ(bhttp::error::end_of_stream, ec);
}

TEST(ClientMessageIo, DamagedRecordsAreErrors) {
    const std::string good = "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
    const struct {
        const char* what;
        std::string bytes;
        error_code expected;  // empty: any error
    } cases[] = {
        {"cut inside the body", good.substr(0, good.size() - 3), bhttp::error::partial_message},
        {"cut inside the header", good.substr(0, 20), bhttp::error::partial_message},
        {"cut inside a chunk", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\n01234",
         bhttp::error::partial_message},
        {"last chunk missing", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n",
         bhttp::error::partial_message},
        {"chunk size not hexadecimal", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {}},
        {"not HTTP", "\x01\x02garbage\r\n\r\n", {}},
        {"header without end", "GET / HTTP/1.1\r\n" + std::string(70000, 'a'), {}},
        {"body over the limit", "POST /a HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'),
         bhttp::error::body_limit},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.bytes);
        request req;
        error_code ec;
        EXPECT_FALSE(read_message(in, req, ec, 1000)) << c.what;
        EXPECT_TRUE(ec) << c.what;
        if (c.expected) {
            EXPECT_EQ(c.expected, ec) << c.what << ": " << ec.message();
        }
    }
}

TEST(ClientMessageIo, AnnouncedLengthIsNotTakenOnTrust) {
    // a damaged record or a broken peer can announce any length: without a
    // limit, what arrives is read and the missing rest is an error, nothing
    // is set aside up front for the announced size
    std::istringstream record("POST /a HTTP/1.1\r\nContent-Length: 100000000000000\r\n\r\nabc");
    request req;
    error_code ec;
    EXPECT_FALSE(read_message(record, req, ec));
    EXPECT_EQ(bhttp::error::partial_message, ec) << ec.message();

    std::istringstream answer("HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\nabc");
    response res;
    EXPECT_FALSE(read_message(answer, res, ec));
    EXPECT_EQ(bhttp::error::partial_message, ec) << ec.message();
}

TEST(ClientMessageIo, ResponsesKeepTheirFramingRules) {
    // a response to HEAD announces a length but carries no body
    std::istringstream in(
        "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"
        "HTTP/1.1 302 Found\r\nLocation: https://b.example/x\r\nSet-Cookie: s=1; Path=/\r\n"
        "Content-Length: 3\r\n\r\nabc"
        "HTTP/1.0 200 OK\r\n\r\nto the end");
    request head("/");
    head.set_method(types::REQUEST_METHOD_HEAD);
    response res(head);
    error_code ec;
    ASSERT_TRUE(read_message(in, res, ec)) << ec.message();
    EXPECT_EQ("", res.get_content_view());
    EXPECT_EQ("HEAD", res.get_request_method());

    response redirect;
    ASSERT_TRUE(read_message(in, redirect, ec)) << ec.message();
    EXPECT_EQ(302u, redirect.get_status_code());
    EXPECT_EQ("Found", redirect.get_status_message());
    EXPECT_EQ("https://b.example/x", redirect.get_header("location"));
    EXPECT_EQ("1", redirect.get_cookie("s"));
    EXPECT_EQ("abc", redirect.get_content_view());

    response rest;
    ASSERT_TRUE(read_message(in, rest, ec)) << ec.message();
    EXPECT_EQ(0, rest.get_version_minor());
    EXPECT_EQ("to the end", rest.get_content_view());
}

TEST(ClientMessageIo, FailingStreamIsAnInputOutputError) {
    std::ofstream closed;  // never opened: every write fails
    error_code ec;
    EXPECT_EQ(0u, write_message(closed, make_post("x"), ec));
    EXPECT_EQ(error_code(EIO, boost::system::system_category()), ec);
}
