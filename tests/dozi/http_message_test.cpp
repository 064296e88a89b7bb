#include <dozi/http/charset.hpp>
#include <dozi/http/form.hpp>
#include <dozi/http/message_io.hpp>
#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>
#include <dozi/http/types.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace dozi::http;

namespace {
template <class Map>
std::vector<std::string> values(const Map& map, const std::string& name) {
    std::vector<std::string> out;
    auto range = map.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}
}  // namespace

TEST(HttpMessage, HeadersIgnoreCaseAndKeepArrivalOrder) {
    request req;
    req.add_header("Host", "a");
    for (int i = 0; i < 20; ++i) req.add_header("X-Seq", std::to_string(i));
    req.add_header("host", "b");
    EXPECT_EQ("a", req.get_header("HOST"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), values(req.get_headers(), "hOsT"));
    std::vector<std::string> seq = values(req.get_headers(), "x-seq");
    ASSERT_EQ(20u, seq.size());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(std::to_string(i), seq[i]);

    req.change_header("HOST", "c");
    EXPECT_EQ((std::vector<std::string>{"c"}), values(req.get_headers(), "Host"));
    req.delete_header("x-SEQ");
    EXPECT_FALSE(req.has_header("X-Seq"));
    EXPECT_EQ("", req.get_header("Missing"));
}

TEST(HttpMessage, HeadersGoOnTheWireInTheOrderTheyWereAdded) {
    request req("/up");
    req.set_method(types::REQUEST_METHOD_POST);
    // enough names that a hash table's order would differ from this one
    const std::vector<std::string> names{"X-Events", "Content-Type", "Accept",           "Host", "User-Agent",
                                         "Agent-Id", "Agent-Key",    "Content-Encoding", "B",    "A"};
    for (const auto& n : names) req.add_header(n, "v-" + n);
    req.add_header("accept", "second");
    req.change_header("HOST", "h");  // keeps its place and its written name
    req.delete_header("agent-id");
    req.add_header("Agent-Id", "again");  // a deleted name comes back last
    req.set_content("x");

    const request copy = req;  // a copy has its own index
    req.change_header("Accept", "changed");
    EXPECT_EQ((std::vector<std::string>{"v-Accept", "second"}), values(copy.get_headers(), "ACCEPT"));
    EXPECT_EQ((std::vector<std::string>{"changed"}), values(req.get_headers(), "accept"));

    std::ostringstream out;
    boost::system::error_code ec;
    write_message(out, copy, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(
        "POST /up HTTP/1.1\r\nX-Events: v-X-Events\r\nContent-Type: v-Content-Type\r\n"
        "Accept: v-Accept\r\nHost: h\r\nUser-Agent: v-User-Agent\r\nAgent-Key: v-Agent-Key\r\n"
        "Content-Encoding: v-Content-Encoding\r\nB: v-B\r\nA: v-A\r\naccept: second\r\n"
        "Agent-Id: again\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
        out.str());

    // read back: the arrival order is kept (the parser keeps a name's fields together)
    std::istringstream in(out.str());
    request back;
    ASSERT_TRUE(read_message(in, back, ec)) << ec.message();
    std::vector<std::string> order;
    for (const auto& [name, value] : back.get_headers()) order.push_back(name);
    EXPECT_EQ((std::vector<std::string>{"X-Events", "Content-Type", "Accept", "accept", "Host", "User-Agent",
                                        "Agent-Key", "Content-Encoding", "B", "A", "Agent-Id", "Connection",
                                        "Content-Length"}),
              order);
}

TEST(HttpMessage, RequestLineResourceAndRedirect) {
    request req("/a/b");
    EXPECT_EQ("GET", req.get_method());
    EXPECT_EQ("GET /a/b HTTP/1.1", req.get_first_line());
    req.set_query_string("x=1");
    req.set_method("POST");
    req.set_version_minor(0);
    EXPECT_EQ("POST /a/b?x=1 HTTP/1.0", req.get_first_line());
    // versions of more than one digit are set from outside only
    req.set_version_major(10);
    req.set_version_minor(12);
    EXPECT_EQ("HTTP/10.12", req.get_version_string());
    req.set_version_major(1);
    req.set_version_minor(0);
    req.change_resource("/index.html");
    EXPECT_EQ("/index.html", req.get_resource());
    EXPECT_EQ("/a/b", req.get_original_resource());
    req.clear();
    EXPECT_EQ("GET", req.get_method());
    EXPECT_EQ("", req.get_resource());
    EXPECT_EQ(1, req.get_version_minor());
}

TEST(HttpMessage, ContentIsNulTerminatedAndLengthMayDifferFromKeptBytes) {
    request req;
    req.set_content(std::string("ab\0cd", 5));
    EXPECT_EQ(5u, req.get_content_length());
    EXPECT_STREQ("ab", req.get_content());
    req.set_content_length(3);
    char* buf = req.create_content_buffer();
    buf[0] = 'x';
    EXPECT_EQ(std::string("x\0\0", 3), std::string(req.get_content_view()));
    req.clear_content();
    EXPECT_STREQ("", req.get_content());
    EXPECT_EQ(0u, req.get_content_length());
}

TEST(HttpMessage, KeepAliveFollowsVersionAndConnectionTokens) {
    struct Case {
        int minor;
        const char* connection;
        bool keep;
    } cases[] = {{1, nullptr, true},  {1, "close", false},     {1, "Keep-Alive, CLOSE", false},
                 {0, nullptr, false}, {0, "keep-alive", true}, {0, "Upgrade,  Keep-Alive ", true}};
    for (const Case& c : cases) {
        request req("/");
        req.set_version_minor(static_cast<std::uint16_t>(c.minor));
        if (c.connection) req.add_header("Connection", c.connection);
        EXPECT_EQ(c.keep, req.check_keep_alive()) << c.minor << " " << (c.connection ? c.connection : "-");
    }
}

TEST(HttpMessage, ResponseDefaultsAndRequestInfo) {
    response fresh;
    EXPECT_EQ(200u, fresh.get_status_code());
    EXPECT_EQ("", fresh.get_status_message());

    request head("/");
    head.set_method("HEAD");
    response res(head);
    EXPECT_EQ("OK", res.get_status_message());
    EXPECT_TRUE(res.is_content_length_implied());
    EXPECT_TRUE(res.get_chunks_supported());
    res.set_status_code(404);
    res.set_status_message("Not Found");
    EXPECT_EQ("HTTP/1.1 404 Not Found", res.get_first_line());
    res.clear();
    EXPECT_EQ("OK", res.get_status_message());
    EXPECT_EQ("", res.get_request_method());
    EXPECT_FALSE(res.is_content_length_implied());
    for (unsigned code : {100u, 204u, 304u}) {
        res.set_status_code(code);
        EXPECT_TRUE(res.is_content_length_implied()) << code;
    }
}

TEST(HttpCharset, DeclaredInTheTypeOrInTheHtmlText) {
    const struct {
        const char* type;
        const char* charset;
    } types[] = {
        {"text/html", ""},
        {"text/html; charset=ISO-8859-1", "ISO-8859-1"},
        {"text/html;charset=\"koi8-r\"; q=1", "\"koi8-r\""},
        {"text/html; Charset=utf-8", ""},  // the parameter's name as the senders write it
        {"charset=utf-8", ""},             // no parameter without its ";"
    };
    for (const auto& t : types) EXPECT_EQ(t.charset, content_type_charset(t.type)) << t.type;
    const struct {
        const char* body;
        std::size_t window;
        const char* charset;
    } bodies[] = {
        {"<html><body>no declaration</body></html>", std::string_view::npos, ""},
        {"<html><META CHARSET=windows-1251></html>", std::string_view::npos, "windows-1251"},
        {"<meta http-equiv=\"content-type\" content=\"text/html; charset=latin2\">", 8, "latin2"},
        {"<html><meta charset=utf-8>", 6, ""},  // past the window
        {"<me", std::string_view::npos, ""},
        {"", std::string_view::npos, ""},
    };
    for (const auto& b : bodies) EXPECT_EQ(b.charset, html_meta_charset(b.body, b.window)) << b.body;
}

TEST(HttpTypes, SetCookieHeader) {
    EXPECT_EQ("dozi_session_id=\"abc\"; Version=1; Path=/",
              types::make_set_cookie_header("dozi_session_id", "abc", "/", false, 0));
    EXPECT_EQ("a=\"b\"; Version=1; Max-Age=60", types::make_set_cookie_header("a", "b", "", true, 60));
}

TEST(HttpTypes, UrlCodingRoundTripsAndQueryStringEncodes) {
    EXPECT_EQ("a%20b%2F%3F%26%3D%C3%A9-_.~", types::url_encode("a b/?&=\xC3\xA9-_.~"));
    EXPECT_EQ("a b/c", types::url_decode("a+b%2fc"));
    // broken escapes stay as they are
    EXPECT_EQ("100%", types::url_decode("100%"));
    EXPECT_EQ("%zz%4", types::url_decode("%zz%4"));

    types::query_params params;
    dozi::insert_last(params, std::string("q"), std::string("a&b"));
    dozi::insert_last(params, std::string("q"), std::string("c d"));
    EXPECT_EQ("q=a%26b&q=c%20d", types::make_query_string(params));
    EXPECT_EQ("", types::make_query_string({}));
}

TEST(HttpForm, UrlEncodedPairs) {
    types::query_params dict;
    EXPECT_TRUE(parse_url_encoded(dict, "a=1&&B=x+y&a=%32&flag&=skipped"));
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), values(dict, "A"));
    EXPECT_EQ("x y", dict.find("b")->second);
    EXPECT_EQ("", dict.find("flag")->second);
    EXPECT_EQ(4u, dict.size());

    types::query_params big;
    EXPECT_FALSE(parse_url_encoded(big, std::string(QUERY_NAME_MAX + 1, 'n') + "=1&ok=1"));
    EXPECT_EQ(1u, big.size());
}

TEST(HttpForm, ManyPairsKeepTheirOrderUpToTheBound) {
    // names that come back again and again, in both cases, across the table's
    // rehashes: each name's values stay in arrival order
    std::string data;
    std::vector<std::string> expected_a, expected_b;
    for (std::size_t i = 0; i < PAIRS_MAX; ++i) {
        const bool a = i % 3 != 0;
        data += std::string(a ? (i % 2 ? "a" : "A") : "b") + "=" + std::to_string(i) + "&";
        (a ? expected_a : expected_b).push_back(std::to_string(i));
    }
    types::query_params dict;
    EXPECT_TRUE(parse_url_encoded(dict, data));
    EXPECT_EQ(expected_a, values(dict, "a"));
    EXPECT_EQ(expected_b, values(dict, "B"));

    // one pair more than the bound: the rest is left out and reported
    const std::string over = "x=1&" + data;
    const std::string cookies = [&] {
        std::string c;
        for (std::size_t i = 0; i <= PAIRS_MAX; ++i) c += "c=" + std::to_string(i) + "; ";
        return c;
    }();
    const std::string parts = [&] {
        std::string b;
        for (std::size_t i = 0; i <= PAIRS_MAX; ++i)
            b += "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
        return b + "--b--\r\n";
    }();
    types::query_params form, multipart;
    types::cookie_params jar;
    EXPECT_FALSE(parse_url_encoded(form, over));
    EXPECT_FALSE(parse_cookie_header(jar, cookies, false));
    EXPECT_FALSE(parse_multipart_form_data(multipart, "multipart/form-data; boundary=b", parts));
    EXPECT_EQ(PAIRS_MAX, form.size());
    EXPECT_EQ(PAIRS_MAX, jar.size());
    EXPECT_EQ(PAIRS_MAX, multipart.size());
}

TEST(HttpForm, MultipartBodies) {
    const std::string body =
        "preamble\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"first\"\r\n\r\n"
        "one\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; filename=\"f;x.txt\"; name=\"upload\"\r\n"
        "Content-Type: text/plain\r\n\r\n"
        "line1\r\nline2\r\n"
        "--XyZ--\r\n";
    types::query_params dict;
    ASSERT_TRUE(parse_multipart_form_data(dict, "multipart/form-data; boundary=\"XyZ\"", body));
    EXPECT_EQ("one", dict.find("first")->second);
    EXPECT_EQ("line1\r\nline2", dict.find("upload")->second);
    EXPECT_EQ(2u, dict.size());

    // a part cut off before its delimiter is left out
    types::query_params cut;
    EXPECT_TRUE(parse_multipart_form_data(cut, "multipart/form-data; boundary=XyZ",
                                          body.substr(0, body.find("line2"))));
    EXPECT_EQ(1u, cut.size());

    types::query_params none;
    EXPECT_FALSE(parse_multipart_form_data(none, "multipart/form-data", body));
    EXPECT_FALSE(parse_multipart_form_data(none, "multipart/form-data; boundary=other", body));
    EXPECT_TRUE(none.empty());
}

TEST(HttpForm, MalformedMultipartBodiesNeitherFailHardNorInventParts) {
    const char* bodies[] = {"",
                            "--b",
                            "--b--",
                            "--b\r\n",
                            "--b\r\nContent-Disposition: form-data; name=\"x\"",
                            "--b\r\n\r\nno headers\r\n--b--",
                            ("--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n"
                             "value without end"),
                            "junk\r\n--b\r\nContent-Disposition: form-data\r\n\r\nno name\r\n--b--"};
    for (const char* body : bodies) {
        types::query_params dict;
        parse_multipart_form_data(dict, "multipart/form-data; boundary=b", body);
        EXPECT_TRUE(dict.empty()) << body;
    }
}

TEST(HttpForm, Cookies) {
    types::cookie_params dict;
    EXPECT_TRUE(parse_cookie_header(dict, "$Version=1; a=\"1\"; $Path=/; B=2, c=3", false));
    EXPECT_EQ("1", dict.find("A")->second);
    EXPECT_EQ("2", dict.find("b")->second);
    EXPECT_EQ("3", dict.find("c")->second);
    EXPECT_EQ(3u, dict.size());

    types::cookie_params set;
    EXPECT_TRUE(parse_cookie_header(
        set, "sid=\"x y\"; Version=1; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT", true));
    ASSERT_EQ(1u, set.size());
    EXPECT_EQ("x y", set.find("SID")->second);
}

// Small tables are walked, large ones indexed: the same operations give the same table either way,
// also across the size where the index starts.
TEST(HttpMessage, HeaderTableActsTheSameWalkedOrIndexed) {
    using entry = std::pair<std::string, std::string>;
    const auto same = [](const std::string& a, const std::string& b) { return dozi::iequal_to()(a, b); };
    for (const std::size_t size :
         {std::size_t{3}, types::headers::kIndexFrom - 1, types::headers::kIndexFrom, std::size_t{40}}) {
        types::headers table;
        std::vector<entry> model;
        const auto add = [&](const std::string& name, const std::string& value) {
            table.emplace(name, value);
            model.emplace_back(name, value);
        };
        const auto check = [&](const char* step) {
            std::vector<entry> held(table.begin(), table.end());
            ASSERT_EQ(model, held) << size << " " << step;
            for (const char* name : {"Host", "x-dup", "Name-1", "missing"}) {
                std::vector<std::string> expected;
                for (const entry& e : model)
                    if (same(e.first, name)) expected.push_back(e.second);
                EXPECT_EQ(expected, values(table, name)) << size << " " << step << " " << name;
                EXPECT_EQ(expected.size(), table.count(name)) << size << " " << step << " " << name;
                auto found = table.find(name);
                if (expected.empty())
                    EXPECT_TRUE(found == table.end()) << size << " " << step << " " << name;
                else
                    EXPECT_EQ(expected.front(), found->second) << size << " " << step << " " << name;
            }
        };
        add("Host", "h");
        for (std::size_t i = 0; table.size() < size; ++i)
            add(i % 3 == 0 ? "X-Dup" : "Name-" + std::to_string(i), std::to_string(i));
        check("filled");
        // A name's first entry takes the value in place; its others go.
        table.assign("x-DUP", "one");
        auto first =
            std::find_if(model.begin(), model.end(), [&](const entry& e) { return same(e.first, "x-dup"); });
        if (first != model.end()) {
            first->second = "one";
            model.erase(std::remove_if(std::next(first), model.end(),
                                       [&](const entry& e) { return same(e.first, "x-dup"); }),
                        model.end());
        } else {
            model.emplace_back("x-DUP", "one");
        }
        check("assigned");
        add("x-dup", "two");
        add("HOST", "h2");
        check("added");
        // The first entry of a name erased on its own: the others are still found.
        table.erase(table.find("host"));
        model.erase(
            std::find_if(model.begin(), model.end(), [&](const entry& e) { return same(e.first, "host"); }));
        check("erased one");
        EXPECT_EQ(2u, table.erase("X-DUP")) << size;
        std::erase_if(model, [&](const entry& e) { return same(e.first, "x-dup"); });
        check("erased name");
        const types::headers copy = table;
        table.clear();
        EXPECT_TRUE(table.empty());
        EXPECT_EQ(model, (std::vector<entry>(copy.begin(), copy.end()))) << size;
        EXPECT_EQ(std::vector<std::string>{"h2"}, values(copy, "host")) << size;
    }
}
