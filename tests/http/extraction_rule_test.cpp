// Content extraction rules of the HTTP decoder: their configuration errors,
// every source, Match/Format/MaxExtracts, bodies decoded and made UTF-8
// (declared and HTML-declared character sets), MaxSize cuts, bounds on
// inflated and converted bodies, and rules whose searches go wrong.
#include "http_support.hpp"

#include "core/support/LogCapture.hpp"

#include <ferrowind/RegexBudget.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include <zlib.h>

namespace extraction_rule_test {

using namespace httptest;

std::string rule(const std::string& term, const std::string& children) {
    return "<Extract term=\"" + term + "\">" + children + "</Extract>";
}

std::string gzip(const std::string& data, int window_bits = 31) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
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

// One exchange through a plugin with these options; its event.
EventPtr exchange(const std::string& options, const std::string& request, const std::string& response) {
    Flow flow(makePlugin(options));
    flow.send(true, request, 1);
    const boost::tribool done = flow.send(false, response, 2);
    EXPECT_EQ(true, done);
    return flow.events.empty() ? EventPtr() : flow.events[0];
}

std::string response(const std::string& fields, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

const std::string kRequest =
    "GET /q?id=7&id=8&name=n HTTP/1.1\r\nHost: one\r\nHost: two\r\nCookie: a=1; b=2\r\n\r\n";

TEST(ExtractionRuleTest, FaultyRulesFailTheConfiguration) {
    struct Case {
        std::string xml, message;
    };
    const Case cases[] = {
        {"<Extract><Source>query</Source></Extract>",
         "HTTPProtocol content extraction rule is missing a term identifier: HTTPProtocol"},
        {rule("http.nothing", "<Source>query</Source>"),
         "HTTPProtocol content extraction maps field to an unknown term: http.nothing"},
        {rule("http.status", "<Source>query</Source>"),
         "HTTPProtocol content extraction non-string term specified: http.status"},
        {rule("http.host", ""), "HTTPProtocol is missing source for content extraction rule: HTTPProtocol"},
        {rule("http.host", "<Source>header</Source>"),
         "HTTPProtocol content extraction specifies an unknown source: header"},
        {rule("http.host", "<Source>cs-header</Source>"),
         "HTTPProtocol content extraction rule is missing a parameter name: HTTPProtocol"},
        {rule("http.host", "<Source>cs-header</Source><Name>Host</Name><Match>a(b</Match>"),
         "HTTPProtocol content extraction rule contains bad Match parameter: a(b"},
        {rule("http.host", "<Source>sc-content</Source><ContentType>[x</ContentType>"),
         "HTTPProtocol content extraction rule contains bad ContentType parameter: [x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        try {
            makePlugin(c.xml);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(c.message, e.what());
        }
    }
    // The rules before the faulty one were made; numbers that are no numbers are ignored.
    auto plugin = makePlugin(rule("http.host", "<Source>sc-content</Source><MaxSize>many</MaxSize>"));
    EXPECT_EQ(1u, plugin->extractionRules().size());
}

TEST(ExtractionRuleTest, FieldSourcesTakeEveryValueOfTheName) {
    const std::string options = rule("http.host", "<Source>cs-header</Source><Name>host</Name>") +
                                rule("http.useragent", "<Source>query</Source><Name>ID</Name>") +
                                rule("http.cookie", "<Source>cookie</Source><Name>a</Name>") +
                                rule("http.referer", "<Source>cs-cookie</Source><Name>b</Name>") +
                                rule("http.set-cookie", "<Source>sc-cookie</Source><Name>a</Name>") +
                                rule("http.location", "<Source>sc-header</Source><Name>Location</Name>");
    EventPtr e = exchange(options, kRequest, response("Location: /there\r\nSet-Cookie: a=9\r\n", ""));
    ASSERT_TRUE(e);
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), texts(*e, "http.host"));
    EXPECT_EQ((std::vector<std::string>{"7", "8"}), texts(*e, "http.useragent"));
    EXPECT_EQ((std::vector<std::string>{"1", "9"}), texts(*e, "http.cookie"));  // the request's first
    EXPECT_EQ(std::vector<std::string>{"2"}, texts(*e, "http.referer"));
    EXPECT_EQ(std::vector<std::string>{"9"}, texts(*e, "http.set-cookie"));
    EXPECT_EQ(std::vector<std::string>{"/there"}, texts(*e, "http.location"));
}

TEST(ExtractionRuleTest, MatchFormatAndMaxExtracts) {
    const std::string request = "GET / HTTP/1.1\r\nX-Ids: id=1;id=2;id=3\r\n\r\n";
    struct Case {
        std::string children;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {"<Match>id=([0-9]+)</Match><Format>$1</Format>", {"1"}},
        {"<Match>id=([0-9]+)</Match><Format>$1</Format><MaxExtracts>0</MaxExtracts>", {"1", "2", "3"}},
        {"<Match>id=([0-9]+)</Match><Format>$1</Format><MaxExtracts>2</MaxExtracts>", {"1", "2"}},
        {"<Match>id=2</Match>", {"id=1;id=2;id=3"}},  // a match without format: the whole value
        {"<Match>id=9</Match>", {}},
        {"<Match>x*</Match><Format>[$&amp;]</Format><MaxExtracts>0</MaxExtracts>",  // empty matches end
         std::vector<std::string>(15, "[]")},
        {"<MaxSize>0</MaxSize>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        EventPtr e = exchange(rule("http.host", "<Source>cs-header</Source><Name>X-Ids</Name>" + c.children),
                              request, response("", ""));
        ASSERT_TRUE(e);
        EXPECT_EQ(c.values, texts(*e, "http.host"));
    }
}

TEST(ExtractionRuleTest, BodiesRawAndMadeUtf8) {
    const std::string latin1 = "<html><head><title>Caf\xe9 cr\xe8me</title></head></html>";
    const std::string utf8 = "<html><head><title>Caf\xc3\xa9 cr\xc3\xa8me</title></head></html>";
    const std::string content = rule("http.sc-content", "<Source>sc-content</Source>");
    const std::string raw = rule("http.cs-content", "<Source>sc-raw-content</Source>");
    struct Case {
        std::string name, fields, body, expected;
    };
    const Case cases[] = {
        {"declared", "Content-Type: text/html; charset=ISO-8859-1\r\n", latin1, utf8},
        {"gzip declared", "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Encoding: gzip\r\n",
         gzip(latin1), utf8},
        {"deflate with header", "Content-Type: text/html; charset=latin1\r\nContent-Encoding: deflate\r\n",
         gzip(latin1, 15), utf8},
        {"raw deflate", "Content-Type: text/html; charset=latin1\r\nContent-Encoding: x-zlib\r\n",
         gzip(latin1, -15), utf8},
        {"meta charset", "Content-Type: text/html\r\n", "<meta charset=iso-8859-1>" + latin1,
         "<meta charset=iso-8859-1>" + utf8},
        {"http-equiv anywhere", "Content-Type: text/html\r\n",
         std::string(600, ' ') +
             "<META http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">" + latin1,
         std::string(600, ' ') +
             "<META http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">" + utf8},
        // <meta charset> is looked for in the first 512 bytes only: past them the body is cleansed.
        {"meta charset too late", "Content-Type: text/html\r\n",
         std::string(600, ' ') + "<meta charset=latin1>\xe9!",
         std::string(600, ' ') + "<meta charset=latin1>\xef\xbf\xbd!"},
        {"utf-8 named", "Content-Type: text/html; charset=\"UTF-8\"\r\n", utf8, utf8},
        {"not text/html", "Content-Type: text/plain\r\n", "<meta charset=latin1>\xe9!",
         "<meta charset=latin1>\xef\xbf\xbd!"},
        {"unknown charset", "Content-Type: text/plain; charset=no-such-set\r\n", "ok\xe9!",
         "ok\xef\xbf\xbd!"},
        // An incomplete character at the very end is left out, not replaced.
        {"cut at the end", "", "ok\xe2\x82", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventPtr e = exchange(content + raw, "GET / HTTP/1.1\r\n\r\n", response(c.fields, c.body));
        ASSERT_TRUE(e);
        EXPECT_EQ(c.expected, text(*e, "http.sc-content"));
    }
    // Raw content is the body as received, not decoded.
    EventPtr e = exchange(raw, "GET / HTTP/1.1\r\n\r\n", response("", "plain"));
    EXPECT_EQ("plain", text(*e, "http.cs-content"));
    e = exchange(raw, "GET / HTTP/1.1\r\n\r\n", response("Content-Encoding: gzip\r\n", gzip("plain")));
    EXPECT_NE("plain", text(*e, "http.cs-content"));
    EXPECT_EQ("\x1f", text(*e, "http.cs-content").substr(0, 1));
}

TEST(ExtractionRuleTest, ConversionFollowsTheOptions) {
    const std::string latin1 = "<meta charset=latin1>\xe9!";
    const std::string content = rule("http.sc-content", "<Source>sc-content</Source>");
    EventPtr off =
        exchange("<AllowUtf8Conversion>false</AllowUtf8Conversion>" + content, "GET / HTTP/1.1\r\n\r\n",
                 response("Content-Type: text/html; charset=latin1\r\n", latin1));
    EXPECT_EQ("<meta charset=latin1>\xef\xbf\xbd!", text(*off, "http.sc-content"));
    EventPtr noSearch =
        exchange("<AllowSearchingContentForCharset>false</AllowSearchingContentForCharset>" + content,
                 "GET / HTTP/1.1\r\n\r\n", response("Content-Type: text/html\r\n", latin1));
    EXPECT_EQ("<meta charset=latin1>\xef\xbf\xbd!", text(*noSearch, "http.sc-content"));
}

TEST(ExtractionRuleTest, MaxSizeCutsOnACharacterBoundary) {
    const std::string euros =
        "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac";  // four three-byte characters
    EventPtr e = exchange(rule("http.sc-content", "<Source>sc-content</Source><MaxSize>10</MaxSize>"),
                          "GET / HTTP/1.1\r\n\r\n", response("", euros));
    ASSERT_TRUE(e);
    EXPECT_EQ(euros.substr(0, 9), text(*e, "http.sc-content"));

    // A body cut by the maximum content length inside a character loses that character only.
    Flow flow(makePlugin("<MaxResponseContentLength>8</MaxResponseContentLength>" +
                         rule("http.sc-content", "<Source>sc-content</Source>")));
    flow.send(true, "GET / HTTP/1.1\r\n\r\n", 1);
    flow.send(false, response("", euros), 2);
    ASSERT_EQ(1u, flow.events.size());
    EXPECT_EQ(euros.substr(0, 6), text(*flow.events[0], "http.sc-content"));
}

TEST(ExtractionRuleTest, ContentTypeAndUnicodeExpressions) {
    const std::string body = "<title>\xc3\xa9t\xc3\xa9</title>";
    const std::string options =
        rule("http.host",
             "<Source>sc-content</Source><Match>&lt;title&gt;(..)</Match><Format>$1</Format>"
             "<ContentType>^text/html</ContentType>") +
        rule("http.referer",
             "<Source>sc-raw-content</Source><Match>&lt;title&gt;(..)</Match><Format>$1</Format>") +
        rule("http.useragent", "<Source>sc-content</Source><ContentType>^image/</ContentType>");
    EventPtr e = exchange(options, "GET / HTTP/1.1\r\n\r\n", response("Content-Type: text/html\r\n", body));
    ASSERT_TRUE(e);
    EXPECT_EQ("\xc3\xa9t", text(*e, "http.host"));    // two code points over UTF-8
    EXPECT_EQ("\xc3\xa9", text(*e, "http.referer"));  // two bytes over the raw body
    EXPECT_FALSE(e->isDefined(term("http.useragent")));
}

TEST(ExtractionRuleTest, UnsupportedCodingIsLoggedAndTheBodyCleansed) {
    testsupport::LogCapture log("stream.HTTPProtocol");
    EventPtr e = exchange(rule("http.sc-content", "<Source>sc-content</Source>"), "GET / HTTP/1.1\r\n\r\n",
                          response("Content-Encoding: compress\r\n", "\x1f\x9d\x90"));
    ASSERT_TRUE(e);
    EXPECT_TRUE(log.contains("Unsupported Content-Encoding: compress"));
    EXPECT_EQ("\x1f\xef\xbf\xbd\xef\xbf\xbd", text(*e, "http.sc-content"));
    e = exchange(rule("http.sc-content", "<Source>sc-content</Source>"), "GET / HTTP/1.1\r\n\r\n",
                 response("Content-Encoding: br\r\n", "xyz"));
    EXPECT_TRUE(log.contains("Unrecognized Content-Encoding: br"));
    EXPECT_EQ("xyz", text(*e, "http.sc-content"));
    // A damaged stream keeps what was decoded before the damage.
    std::string damaged = gzip(std::string(5000, 'a'));
    damaged.resize(damaged.size() / 2);
    e = exchange(rule("http.sc-content", "<Source>sc-content</Source>"), "GET / HTTP/1.1\r\n\r\n",
                 response("Content-Encoding: gzip\r\n", damaged));
    EXPECT_TRUE(log.contains("Content decoding failed after "));
    EXPECT_EQ(std::string(5000, 'a').substr(0, text(*e, "http.sc-content").size()),
              text(*e, "http.sc-content"));
}

TEST(ExtractionRuleTest, InflationAndConversionAreBounded) {
    const auto cutBefore = HTTPProtocol::counters().bodies_cut.load();
    // 16 MB in about 16 KB of gzip, under a 100 KB bound.
    const std::string bomb = gzip(std::string(16 << 20, 'z'));
    Flow flow(makePlugin("<MaxResponseContentLength>102400</MaxResponseContentLength>" +
                         rule("http.sc-content", "<Source>sc-content</Source>")));
    flow.send(true, "GET / HTTP/1.1\r\n\r\n", 1);
    flow.send(false, response("Content-Encoding: gzip\r\n", bomb), 2);
    ASSERT_EQ(1u, flow.events.size());
    EXPECT_EQ(102400u, text(*flow.events[0], "http.sc-content").size());
    // Latin-1 doubles in UTF-8: the converted text stops at the bound, on a character.
    Flow latin(makePlugin("<MaxResponseContentLength>1001</MaxResponseContentLength>" +
                          rule("http.sc-content", "<Source>sc-content</Source>")));
    latin.send(true, "GET / HTTP/1.1\r\n\r\n", 1);
    latin.send(false, response("Content-Type: text/plain; charset=latin1\r\n", std::string(1000, '\xe9')), 2);
    EXPECT_EQ(1000u, text(*latin.events[0], "http.sc-content").size());
    EXPECT_EQ(HTTPProtocol::counters().bodies_cut.load(), cutBefore + 2);
}

TEST(ExtractionRuleTest, TwoContentRulesShareOneDecoding) {
    testsupport::LogCapture log("stream.HTTPProtocol");
    std::string damaged = gzip(std::string(5000, 'b'));
    damaged.resize(damaged.size() / 2);
    EventPtr e = exchange(rule("http.sc-content", "<Source>sc-content</Source>") +
                              rule("http.host", "<Source>sc-content</Source><Match>b+</Match>"),
                          "GET / HTTP/1.1\r\n\r\n", response("Content-Encoding: gzip\r\n", damaged));
    ASSERT_TRUE(e);
    std::size_t failures = 0;
    for (const std::string& line : log.lines())
        failures += line.find("Content decoding failed") != std::string::npos;
    EXPECT_EQ(1u, failures);
    EXPECT_EQ(text(*e, "http.sc-content"), text(*e, "http.host"));
}

TEST(ExtractionRuleTest, ARuleWhoseSearchFailsIsDisabledAndTheEventStillMade) {
    testsupport::LogCapture log("stream.HTTPProtocol");
    // Catastrophic backtracking: the regex library gives up on it.
    auto plugin =
        makePlugin(rule("http.host", "<Source>cs-header</Source><Name>X-A</Name><Match>(a|aa)*c</Match>") +
                   rule("http.referer", "<Source>cs-header</Source><Name>X-A</Name>"));
    const std::string request = "GET / HTTP/1.1\r\nX-A: " + std::string(5000, 'a') + "\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
        Flow flow(plugin);
        flow.send(true, request, 1);
        EXPECT_EQ(true, flow.send(false, response("", ""), 2));
        ASSERT_EQ(1u, flow.events.size());
        EXPECT_FALSE(flow.events[0]->isDefined(term("http.host")));
        EXPECT_EQ(std::string(5000, 'a'), text(*flow.events[0], "http.referer"));
    }
    EXPECT_FALSE(plugin->extractionRules()[0]->isEnabled());
    EXPECT_TRUE(plugin->extractionRules()[1]->isEnabled());
    EXPECT_TRUE(log.contains("Regex search failed: regex = (a|aa)*c"));
    EXPECT_TRUE(log.contains("Extraction rule has been disabled: regex = (a|aa)*c"));
    std::size_t disabled = 0;
    for (const std::string& line : log.lines())
        disabled += line.find("has been disabled") != std::string::npos;
    EXPECT_EQ(1u, disabled);  // the second event no longer runs the rule
}

TEST(ExtractionRuleTest, RulesOutOfTimeAreSkippedForThatEventOnly) {
    testsupport::LogCapture log("stream.HTTPProtocol");
    auto plugin =
        makePlugin(rule("http.host", "<Source>cs-header</Source><Name>Host</Name><Match>o</Match>") +
                   rule("http.referer", "<Source>cs-header</Source><Name>Host</Name>"));
    const auto skippedBefore = HTTPProtocol::counters().regex_budget_spent.load();
    {
        // A scope whose time is spent already, as when earlier rules of the event used it all.
        const ferrowind::RegexBudget::Scope spent(std::chrono::microseconds(0));
        Flow flow(plugin);
        flow.send(true, kRequest, 1);
        EXPECT_EQ(true, flow.send(false, response("", ""), 2));
        ASSERT_EQ(1u, flow.events.size());
        EXPECT_FALSE(flow.events[0]->isDefined(term("http.host")));
        EXPECT_EQ((std::vector<std::string>{"one", "two"}), texts(*flow.events[0], "http.referer"));
    }
    EXPECT_EQ(skippedBefore + 1, HTTPProtocol::counters().regex_budget_spent.load());
    EXPECT_TRUE(log.contains("time for regular expressions is spent"));
    EXPECT_TRUE(plugin->extractionRules()[0]->isEnabled());
    Flow flow(plugin);
    flow.send(true, kRequest, 1);
    flow.send(false, response("", ""), 2);
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), texts(*flow.events[0], "http.host"));
}

}  // namespace extraction_rule_test
