#include <dozi/http/content_decoder.hpp>
#include <dozi/http/parser.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace http_parser_test {

using namespace dozi::http;
using boost::system::error_code;

namespace {

// What a test compares of a parsed message.
struct Seen {
    std::string first_line, headers, body, cookies, queries;
    int status = -1;
    bool valid = false, chunked = false;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << "[" << s.first_line << "] headers{" << s.headers << "} body{" << s.body << "} cookies{"
             << s.cookies << "} queries{" << s.queries << "} status " << s.status << " valid " << s.valid;
}

template <class Map>
std::string dump(const Map& m) {
    std::vector<std::string> items;
    for (const auto& kv : m) items.push_back(kv.first + "=" + kv.second);
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& i : items) out += i + ";";
    return out;
}

Seen seen(const message& m) {
    Seen s;
    s.first_line = m.get_first_line();
    for (const auto& kv : m.get_headers()) s.headers += kv.first + ":" + kv.second + "\n";
    s.body = std::string(m.get_content_view());
    s.cookies = dump(m.get_cookies());
    if (auto* r = dynamic_cast<const request*>(&m)) s.queries = dump(r->get_queries());
    s.status = m.get_status();
    s.valid = m.is_valid();
    s.chunked = m.is_chunked();
    return s;
}

// Feeds the pieces in turn; after each complete message the parser is reset
// and goes on with the rest of the same piece. For responses, `methods` are
// the requests' methods, one per message.
struct FeedRun {
    std::vector<Seen> messages;
    boost::tribool last = boost::indeterminate;
    error_code ec;
};

template <class M>
FeedRun feed(parser& p, const std::vector<std::string>& pieces,
             const std::vector<std::string>& methods = {}) {
    FeedRun run;
    M m;
    std::size_t index = 0;
    auto prepare = [&] {
        if constexpr (std::is_same_v<M, response>)
            m.set_request_method(index < methods.size() ? methods[index] : "GET");
    };
    prepare();
    for (const auto& piece : pieces) {
        p.set_read_buffer(piece.data(), piece.size());
        do {
            run.last = p.parse(m, run.ec);
            if (run.last == false) return run;
            if (run.last == true) {
                run.messages.push_back(seen(m));
                m.clear();
                p.reset();
                ++index;
                prepare();
            }
        } while (p.bytes_available() > 0);
    }
    return run;
}

std::string gzip(const std::string& data, int bits) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

const std::string GET_REQ =
    "GET /a/b;x=1?q=1&r=two%20words HTTP/1.1\r\nHost: h.test\r\nCookie: s=1; t=\"2\"\r\n"
    "User-Agent: curl/7.88\r\nX-Folded: one\r\n  two\r\n\tthree\r\n\r\n";
const std::string POST_REQ =
    "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 11\r\n\r\na=1&b=x%21y";
const std::string CHUNKED_RES =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nSet-Cookie: id=42; Path=/\r\n\r\n"
    "5;name=value\r\nhello\r\n1A\r\n abcdefghijklmnopqrstuvwxy\r\n0;last\r\nX-Trailer: t\r\n\r\n";
const std::string LENGTH_RES = "HTTP/1.0 404 Not Found\nContent-Length: 3\n\nnop";

}  // namespace

// Every message gives the same result however its bytes are split: once
// whole, at every split point in two, and byte by byte.
TEST(HttpParser, SameResultAtEverySplit) {
    struct Case {
        bool request;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {true, GET_REQ},     {true, POST_REQ},       {false, CHUNKED_RES},
        {false, LENGTH_RES}, {true, "GET /old\r\n"},  // HTTP/0.9
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto run = [&](const std::vector<std::string>& pieces) {
            parser p(c.request);
            return c.request ? feed<request>(p, pieces) : feed<response>(p, pieces);
        };
        const FeedRun whole = run({c.bytes});
        ASSERT_EQ(1u, whole.messages.size()) << whole.ec.message();
        EXPECT_EQ(message::STATUS_OK, whole.messages[0].status);
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
            const FeedRun split = run({c.bytes.substr(0, cut), c.bytes.substr(cut)});
            ASSERT_EQ(1u, split.messages.size()) << "cut at " << cut;
            EXPECT_EQ(whole.messages[0], split.messages[0]) << "cut at " << cut;
        }
        std::vector<std::string> bytes;
        for (char ch : c.bytes) bytes.emplace_back(1, ch);
        const FeedRun single = run(bytes);
        ASSERT_EQ(1u, single.messages.size());
        EXPECT_EQ(whole.messages[0], single.messages[0]);
    }
}

TEST(HttpParser, RequestFieldsQueryCookiesAndFolding) {
    parser p(true);
    request req;
    error_code ec;
    ASSERT_TRUE(p.parse(req, GET_REQ.data(), GET_REQ.size(), ec) == true) << ec.message();
    EXPECT_EQ("GET", req.get_method());
    EXPECT_EQ("/a/b;x=1", req.get_resource());
    EXPECT_EQ("q=1&r=two%20words", req.get_query_string());
    EXPECT_EQ("two words", req.get_query("r"));
    EXPECT_EQ("1", req.get_cookie("S"));
    EXPECT_EQ("2", req.get_cookie("t"));
    EXPECT_EQ("h.test", req.get_header("host"));
    EXPECT_EQ("one two three", req.get_header("X-Folded"));
    EXPECT_EQ(1, req.get_version_major());
    EXPECT_EQ(1, req.get_version_minor());
    EXPECT_EQ(GET_REQ.size(), p.get_bytes_last_read());

    // a form body joins the query parameters
    parser q(true);
    request post;
    ASSERT_TRUE(q.parse(post, POST_REQ.data(), POST_REQ.size(), ec) == true);
    EXPECT_EQ("1", post.get_query("a"));
    EXPECT_EQ("x!y", post.get_query("b"));
    EXPECT_EQ("a=1&b=x%21y", std::string(post.get_content_view()));
}

TEST(HttpParser, ChunkedBodyWithExtensionsAndTrailers) {
    parser p(false);
    response res;
    error_code ec;
    std::string body;
    p.set_body_callback([&](std::string_view piece) { body.append(piece); });
    ASSERT_TRUE(p.parse(res, CHUNKED_RES.data(), CHUNKED_RES.size(), ec) == true) << ec.message();
    EXPECT_TRUE(res.is_chunked());
    EXPECT_EQ("hello abcdefghijklmnopqrstuvwxy", std::string(res.get_content_view()));
    EXPECT_EQ(body, std::string(res.get_content_view()));
    EXPECT_EQ(31u, res.get_content_length());
    EXPECT_EQ("t", res.get_header("X-Trailer"));
    EXPECT_EQ("42", res.get_cookie("id"));
    EXPECT_EQ(200u, res.get_status_code());
    EXPECT_EQ("OK", res.get_status_message());
}

// Several messages in one buffer (keep-alive, pipelining): each call stops at
// the end of its message.
TEST(HttpParser, PipelinedMessagesInOneBuffer) {
    const std::string three = GET_REQ + POST_REQ + "HEAD / HTTP/1.0\r\n\r\n";
    parser p(true);
    const FeedRun run = feed<request>(p, {three});
    ASSERT_EQ(3u, run.messages.size());
    EXPECT_EQ("POST /form HTTP/1.1", run.messages[1].first_line);
    EXPECT_EQ("HEAD / HTTP/1.0", run.messages[2].first_line);

    const std::string responses = "HTTP/1.1 100 Continue\r\n\r\n" + LENGTH_RES +
                                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" +  // to HEAD: no body
                                  "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n" +
                                  "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n" + CHUNKED_RES;
    parser r(false);
    const FeedRun got = feed<response>(r, {responses}, {"POST", "POST", "HEAD", "GET", "GET", "GET"});
    ASSERT_EQ(6u, got.messages.size()) << got.ec.message();
    EXPECT_EQ("HTTP/1.1 100 Continue", got.messages[0].first_line);
    EXPECT_EQ("nop", got.messages[1].body);
    for (int i = 2; i < 5; ++i) EXPECT_EQ("", got.messages[i].body) << i;
    EXPECT_EQ("hello abcdefghijklmnopqrstuvwxy", got.messages[5].body);
}

TEST(HttpParser, BodyToTheEndOfTheConnection) {
    parser p(false);
    response res;
    error_code ec;
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\npart one ";
    EXPECT_TRUE(boost::indeterminate(p.parse(res, head.data(), head.size(), ec)));
    EXPECT_TRUE(boost::indeterminate(p.parse(res, "part two", 8, ec)));
    p.finish(res);
    EXPECT_TRUE(res.is_valid());
    EXPECT_EQ(message::STATUS_OK, res.get_status());
    EXPECT_EQ("part one part two", std::string(res.get_content_view()));

    // a Content-Length body cut by the end of the flow is truncated
    parser q(false);
    response cut;
    const std::string short_body = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    EXPECT_TRUE(boost::indeterminate(q.parse(cut, short_body.data(), short_body.size(), ec)));
    q.finish(cut);
    EXPECT_TRUE(cut.is_valid());
    EXPECT_EQ(message::STATUS_TRUNCATED, cut.get_status());

    // cut inside the header block: not valid
    parser h(true);
    request half;
    EXPECT_TRUE(boost::indeterminate(h.parse(half, "GET / HTTP/1.1\r\nHo", 19, ec)));
    h.finish(half);
    EXPECT_FALSE(half.is_valid());
}

// After a 101 or a 2xx answer to CONNECT the connection is a tunnel: nothing
// after it is parsed, even across reset().
TEST(HttpParser, UpgradesStopParsing) {
    for (const auto& [method, head] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
             {"CONNECT", "HTTP/1.1 200 Connection established\r\n\r\n"}}) {
        parser p(false);
        response res;
        res.set_request_method(method);
        error_code ec;
        const std::string bytes = head + "\x16\x03\x01 not http at all";
        ASSERT_TRUE(p.parse(res, bytes.data(), bytes.size(), ec) == true) << method;
        EXPECT_TRUE(p.in_tunnel());
        p.reset();
        res.clear();
        EXPECT_TRUE(boost::indeterminate(p.parse(res, ec)));
        EXPECT_EQ(0u, p.bytes_available());
        EXPECT_FALSE(res.is_valid());
    }
}

// Past the maximum content length the body is parsed but not kept; the
// callback still sees every byte, and the next message is found.
TEST(HttpParser, BodyPastTheMaximumIsDropped) {
    const std::string big(100, 'z');
    const std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + big + LENGTH_RES;
    for (std::size_t max : {std::size_t(0), std::size_t(10), std::size_t(100)}) {
        parser p(false, max);
        std::size_t passed = 0;
        p.set_body_callback([&](std::string_view s) { passed += s.size(); });
        const FeedRun run = feed<response>(p, {bytes.substr(0, 70), bytes.substr(70)});
        ASSERT_EQ(2u, run.messages.size()) << max;
        EXPECT_EQ(big.substr(0, max), run.messages[0].body);
        EXPECT_EQ(max < 100 ? message::STATUS_TRUNCATED : message::STATUS_OK, run.messages[0].status);
        EXPECT_EQ(std::string("nop").substr(0, max), run.messages[1].body);
        EXPECT_EQ(103u, passed);
    }
}

// Gaps: skipped inside a body of known length or inside a chunk; anywhere
// the framing is lost the message cannot go on.
TEST(HttpParser, MissingData) {
    struct Case {
        const char* name;
        bool request;
        std::string before;
        std::size_t gap;
        std::string after;
        boost::tribool gap_result;  // of parse_missing_data
        std::string body;           // when the message completes
    };
    const std::string cl = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const std::string ch = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const boost::tribool more = boost::indeterminate;
    const std::vector<Case> cases = {
        {"inside a length body", false, cl + "ab", 3, "fghij", more, "abfghij"},
        {"to the end of a length body", false, cl + "ab", 8, "", true, "ab"},
        {"inside a chunk", false, ch + "8\r\nab", 3, "fgh\r\n0\r\n\r\n", more, "abfgh"},
        {"to the end of a chunk", false, ch + "8\r\nab", 6, "\r\n0\r\n\r\n", more, "ab"},
        {"past the end of a chunk", false, ch + "8\r\nab", 9, "", false, ""},
        {"in a chunk-size line", false, ch + "8", 2, "", false, ""},
        {"in the header block", true, "GET / HTTP/1.1\r\nHo", 5, "", false, ""},
        {"before any byte", true, "", 5, "", false, ""},
        {"in a body to the end of the connection", false, "HTTP/1.0 200 OK\r\n\r\nab", 4, "cd", more, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parser p(c.request);
        std::unique_ptr<message> m(c.request ? static_cast<message*>(new request) : new response);
        error_code ec;
        if (!c.before.empty())
            ASSERT_TRUE(boost::indeterminate(p.parse(*m, c.before.data(), c.before.size(), ec)));
        const boost::tribool r = p.parse_missing_data(*m, c.gap, ec);
        ASSERT_EQ(c.gap_result.value, r.value);
        if (r == false) {
            EXPECT_EQ(make_error_code(parser_error::missing_data), ec);
            continue;
        }
        if (boost::indeterminate(r)) {
            const boost::tribool rest = p.parse(*m, c.after.data(), c.after.size(), ec);
            if (c.body.empty() && !c.request && c.before.find("Content-Length") == std::string::npos &&
                c.before.find("chunked") == std::string::npos) {
                p.finish(*m);  // the body ends with the connection
            } else {
                ASSERT_TRUE(rest == true) << ec.message();
            }
        }
        EXPECT_EQ(message::STATUS_PARTIAL, m->get_status());
        if (!c.body.empty()) EXPECT_EQ(c.body, std::string(m->get_content_view()));
    }
}

// A gap that runs past the end of a message completes it, and the next
// message's start is unknown: the next call says so rather than reading the
// middle of something as a new message.
TEST(HttpParser, GapPastTheEndNeverMergesMessages) {
    parser p(false);
    response res;
    error_code ec;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab";
    ASSERT_TRUE(boost::indeterminate(p.parse(res, head.data(), head.size(), ec)));
    ASSERT_TRUE(p.parse_missing_data(res, 50, ec) == true);
    EXPECT_EQ(message::STATUS_PARTIAL, res.get_status());
    EXPECT_EQ(2u, p.get_missing_bytes());
    p.reset();
    res.clear();
    EXPECT_TRUE(p.parse(res, LENGTH_RES.data(), LENGTH_RES.size(), ec) == false);
    EXPECT_EQ(make_error_code(parser_error::missing_data), ec);
    // told once: after the caller resynchronises, parsing goes on
    p.reset();
    EXPECT_TRUE(p.parse(res, LENGTH_RES.data(), LENGTH_RES.size(), ec) == true);
}

TEST(HttpParser, MalformedInput) {
    struct Case {
        bool request;
        std::string bytes;
        parser_error error;
    };
    const std::vector<Case> cases = {
        {true, "G@T / HTTP/1.1\r\n\r\n", parser_error::bad_start_line},
        {true, "GET HTTP/1.1\r\n\r\n", parser_error::bad_start_line},
        {true, "GET / HTTP/1.x\r\n\r\n", parser_error::bad_version},
        {true, "GET /\x01 HTTP/1.1\r\n\r\n", parser_error::bad_start_line},
        {false, "HTTP/1.1 2000 OK\r\n\r\n", parser_error::bad_start_line},
        {false, "HTTP/1.1 099 Low\r\n\r\n", parser_error::bad_start_line},
        {false, "HTTZ/1.1 200 OK\r\n\r\n", parser_error::bad_start_line},
        {true, "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", parser_error::bad_header},
        {true, "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", parser_error::bad_header},
        {true, "GET / HTTP/1.1\r\n: empty name\r\n\r\n", parser_error::bad_header},
        {true, "GET / HTTP/1.1\r\nBad\x7fName: x\r\n\r\n", parser_error::bad_header},
        {true, "GET / HTTP/1.1\r\nNo-Colon\r\n\r\n", parser_error::bad_header},
        {true, "GET / HTTP/1.1\r\n folded first\r\n\r\n", parser_error::bad_header},
        {true, "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", parser_error::bad_content_length},
        {true, "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         parser_error::bad_content_length},
        {true, "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         parser_error::bad_content_length},
        {true, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", parser_error::bad_header},
        {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", parser_error::bad_chunk_size},
        {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
         parser_error::bad_chunk_size},
        {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n",
         parser_error::bad_chunk_end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        parser p(c.request);
        FeedRun run = c.request ? feed<request>(p, {c.bytes}) : feed<response>(p, {c.bytes});
        EXPECT_TRUE(run.last == false);
        EXPECT_EQ(make_error_code(c.error), run.ec) << run.ec.message();
        // the error stays until reset
        request r;
        error_code again;
        p.set_read_buffer("x", 1);
        EXPECT_TRUE(p.parse(r, again) == false);
        EXPECT_EQ(run.ec, again);
    }
    // accepted: equal Content-Length values, a list of them, leading blank lines
    parser p(true);
    const FeedRun ok = feed<request>(p, {"\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2, "
                                         "2\r\n\r\nabGET / HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(2u, ok.messages.size()) << ok.ec.message();
    // any visible byte but the separator makes a name
    parser odd(true);
    const FeedRun named = feed<request>(odd, {"GET / HTTP/1.1\r\nX(odd)/\x80name: v\r\n\r\n"});
    ASSERT_EQ(1u, named.messages.size()) << named.ec.message();
    EXPECT_EQ("X(odd)/\x80name:v\n", named.messages[0].headers);
}

// Header blocks are bounded in size and in fields; byte-by-byte feeding hits
// the bound as soon as it is passed, without holding more.
TEST(HttpParser, HeaderBounds) {
    parser p(true);
    p.set_max_header_size(1024);
    request req;
    error_code ec;
    const std::string start = "GET / HTTP/1.1\r\nX-Long: ";
    boost::tribool r = p.parse(req, start.data(), start.size(), ec);
    std::size_t fed = start.size();
    while (boost::indeterminate(r) && fed < 4096) {
        r = p.parse(req, "a", 1, ec);
        ++fed;
    }
    EXPECT_TRUE(r == false);
    EXPECT_EQ(make_error_code(parser_error::header_too_large), ec);
    EXPECT_EQ(1025u, fed);

    parser q(true);
    q.set_max_headers(3);
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 4; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    const FeedRun run = feed<request>(q, {many + "\r\n"});
    EXPECT_EQ(make_error_code(parser_error::too_many_headers), run.ec);

    // trailers count against the same bounds
    parser t(false);
    t.set_max_header_size(64);
    const FeedRun trailers = feed<response>(
        t, {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(80, 't') +
            "\r\n\r\n"});
    EXPECT_EQ(make_error_code(parser_error::header_too_large), trailers.ec);
}

TEST(HttpParser, RawHeadersAsReceived) {
    const std::string head = "HTTP/1.1 200 OK\r\nServer: x\nContent-Length: 0\r\n\r\n";
    parser p(false);
    p.set_save_raw_headers(true);
    response res;
    error_code ec;
    for (char c : head) p.parse(res, &c, 1, ec);
    EXPECT_TRUE(res.is_valid());
    EXPECT_EQ(head, res.get_raw_headers());
    parser off(false);
    response plain;
    off.parse(plain, head.data(), head.size(), ec);
    EXPECT_EQ("", plain.get_raw_headers());
}

// A reader of the fields alone gets the same fields, framing and start line
// as sent, without the tables it does not read.
TEST(HttpParser, FieldsOnlyAndStartLine) {
    struct Case {
        bool request;
        std::string bytes, start_line;
    };
    const std::vector<Case> cases = {
        {true, GET_REQ, "GET /a/b;x=1?q=1&r=two%20words HTTP/1.1\r\n"},
        {true, POST_REQ, "POST /form HTTP/1.1\r\n"},
        {true, "\r\nGET  /old\n", "GET  /old\n"},  // blank line first, HTTP/0.9
        {false, CHUNKED_RES, "HTTP/1.1 200 OK\r\n"},
        {false, LENGTH_RES, "HTTP/1.0 404 Not Found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        parser full(c.request), lean(c.request);
        lean.set_fields_only(true);
        lean.set_save_start_line(true);
        request full_req, lean_req;
        response full_res, lean_res;
        message& fm = c.request ? static_cast<message&>(full_req) : full_res;
        message& lm = c.request ? static_cast<message&>(lean_req) : lean_res;
        error_code ec;
        ASSERT_TRUE(full.parse(fm, c.bytes.data(), c.bytes.size(), ec) == true) << ec.message();
        for (char ch : c.bytes) {
            const boost::tribool r = lean.parse(lm, &ch, 1, ec);
            ASSERT_TRUE(r || boost::indeterminate(r)) << ec.message();
        }
        ASSERT_TRUE(lean.parse(lm, ec) == true);
        EXPECT_EQ(c.start_line, lm.get_raw_headers());
        EXPECT_EQ("", fm.get_raw_headers());
        Seen f = seen(fm), l = seen(lm);
        EXPECT_EQ(f.headers, l.headers);
        EXPECT_EQ(f.body, l.body);
        EXPECT_EQ(f.status, l.status);
        EXPECT_EQ(f.valid, l.valid);
        EXPECT_EQ(f.chunked, l.chunked);
        EXPECT_EQ(full.get_total_bytes_read(), lean.get_total_bytes_read());
        EXPECT_EQ(full.get_content_bytes_read(), lean.get_content_bytes_read());
        EXPECT_EQ(fm.get_version_string(), lm.get_version_string());
        EXPECT_EQ("", l.cookies);
        EXPECT_EQ("", l.queries);
        if (c.request) {
            EXPECT_EQ(full_req.get_method(), lean_req.get_method());
            EXPECT_EQ("", lean_req.get_resource());
            EXPECT_EQ("", lean_req.get_query_string());
        } else {
            EXPECT_EQ(full_res.get_status_code(), lean_res.get_status_code());
            EXPECT_EQ("", lean_res.get_status_message());
        }
    }
    // the whole block wins over the start line
    const std::string head = "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n";
    parser both(false);
    both.set_save_raw_headers(true);
    both.set_save_start_line(true);
    response res;
    error_code ec;
    ASSERT_TRUE(both.parse(res, head.data(), head.size(), ec) == true);
    EXPECT_EQ(head, res.get_raw_headers());
}

// Headers set from outside (or none, for the answer to HTTP/0.9): the body's
// framing comes from the fields as they stand.
TEST(HttpParser, FinishHeaderParsing) {
    parser p(false);
    response res;
    res.set_status_code(0);
    res.set_version_major(0);
    res.set_version_minor(0);
    error_code ec;
    EXPECT_TRUE(boost::indeterminate(p.finish_header_parsing(res, ec)));
    EXPECT_TRUE(boost::indeterminate(p.parse(res, "<html>", 6, ec)));
    p.finish(res);
    EXPECT_EQ("<html>", std::string(res.get_content_view()));

    parser q(false);
    response empty;
    empty.add_header("Content-Length", "0");
    EXPECT_TRUE(q.finish_header_parsing(empty, ec) == true);
    EXPECT_TRUE(empty.is_valid());
}

TEST(HttpParser, ForwardedFor) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.1.1.1, 203.0.113.9", "203.0.113.9"},
        {"10.1.1.1, 192.168.2.2", ""},
        {"127.0.0.1,172.16.0.1, 172.31.255.255 , 172.32.0.1", "172.32.0.1"},
        {"172.15.0.1", "172.15.0.1"},
        {"for=\"198.51.100.7:8080\"", "198.51.100.7"},
        {"unknown, 1.2.3, 256.1.1.1, 1.2.3.4.5, 8.8.8.8", "8.8.8.8"},
        {"2001:db8::1", ""},
        {"", ""},
    };
    for (const auto& [text, want] : cases) {
        std::string got;
        EXPECT_EQ(!want.empty(), parser::parse_forwarded_for(text, got)) << text;
        EXPECT_EQ(want, got) << text;
    }
}

TEST(HttpContentDecoder, CodingsPiecesAndBounds) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(content_decoder::gzip, content_decoder::coding_of(" X-GZip "));
    EXPECT_EQ(content_decoder::identity, content_decoder::coding_of(""));
    EXPECT_EQ(content_decoder::unsupported, content_decoder::coding_of("gzip, deflate"));
    for (const auto& [coding, bits] : std::vector<std::pair<content_decoder::coding, int>>{
             {content_decoder::gzip, 31}, {content_decoder::deflate, 15}, {content_decoder::deflate, -15}}) {
        const std::string encoded = gzip(text, bits);
        content_decoder d(coding, 1 << 20);
        for (std::size_t i = 0; i < encoded.size(); i += 7) ASSERT_TRUE(d.write(encoded.substr(i, 7)));
        EXPECT_TRUE(d.done()) << bits;
        EXPECT_EQ(text, d.output()) << bits;
    }
    // a bomb: 64 MB of zeros in a few KB stops at the bound
    const std::string bomb = gzip(std::string(64 << 20, '\0'), 31);
    content_decoder d(content_decoder::gzip, 4096);
    EXPECT_TRUE(d.write(bomb));
    EXPECT_TRUE(d.truncated());
    EXPECT_EQ(4096u, d.output().size());
    EXPECT_GT(d.input_dropped(), 0u);
    // exactly at the bound is not cut
    std::string out;
    bool cut = true;
    EXPECT_TRUE(content_decoder::decode(content_decoder::gzip, gzip(text, 31), text.size(), out, &cut));
    EXPECT_FALSE(cut);
    EXPECT_EQ(text, out);
    // damaged data keeps what came before the damage
    std::string damaged = gzip(text, 31);
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() / 2 + 1] ^= 0x55;
    EXPECT_FALSE(content_decoder::decode(content_decoder::gzip, damaged, 1 << 20, out));
    EXPECT_FALSE(content_decoder::decode(content_decoder::unsupported, "x", 10, out));
}

}  // namespace http_parser_test
