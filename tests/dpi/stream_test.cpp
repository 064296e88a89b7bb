// The shared stream helpers of the dissectors on real streams from the committed captures: every
// way of cutting a stream gives the same messages or lines, bounds are counted and never grown,
// and nothing is joined across a gap.
#include "dpi/support/ordered_replay.hpp"

#include <gtest/gtest.h>
#include <dpi/stream.hpp>

#include <string>
#include <vector>

namespace dpi_stream_test {

class CountingSink final : public dpi::AttrSink {
public:
    bool wants(int) const override { return true; }
    void add(int, const void*, uint32_t, unsigned) override {}
    bool wantsFor(int, int) const override { return true; }
    void addFor(int, int, const void*, uint32_t, unsigned) override {}
    void malformed() override { ++errors; }
    int errors = 0;
};

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One direction of every TCP conversation of a capture, in delivery order.
std::vector<std::string> streams(const char* capture, bool fromClient) {
    std::vector<std::string> out;
    for (const auto& c :
         dpitest::replayInOrder(std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/" + capture)) {
        if (!c.tcp) continue;
        std::string s;
        for (const auto& p : c.pieces)
            if (p.fromClient == fromClient) s += p.data;
        if (!s.empty()) out.push_back(s);
    }
    return out;
}

// The stream cut after each offset in `cuts`, every piece fed in turn.
template <class Feed>
void feedCut(const std::string& s, const std::vector<size_t>& cuts, Feed&& feed) {
    size_t from = 0;
    for (size_t cut : cuts) {
        feed(s.substr(from, cut - from));
        from = cut;
    }
    feed(s.substr(from));
}

size_t dnsSize(dpi::Reader& header) { return 2 + size_t{header.be16()}; }
constexpr dpi::Framing kDns{2, dnsSize};

std::vector<std::string> frames(const std::string& s, const std::vector<size_t>& cuts, CountingSink& sink,
                                uint32_t limit = 70000) {
    dpi::LengthPrefixed framer(kDns, limit);
    std::vector<std::string> out;
    feedCut(s, cuts, [&](const std::string& piece) {
        EXPECT_EQ(framer.feed(bytes(piece), piece.size(), sink,
                              [&](const uint8_t* m, size_t n) {
                                  out.emplace_back(reinterpret_cast<const char*>(m), n);
                              }),
                  dpi::FeedStatus::ok);
    });
    return out;
}

// dig against dnsmasq over TCP: the server's answers, cut at every byte and at every pair of
// offsets, give the same messages as the whole stream; several lie in one piece.
TEST(LengthPrefixedTest, RealDnsOverTcpCutAnywhere) {
    auto answers = streams("dns_dnsmasq.pcap", false);
    auto queries = streams("dns_dnsmasq.pcap", true);
    ASSERT_EQ(answers.size(), 1u);
    // Two conversations' worth of messages in one stream: several messages per piece.
    const std::string s = queries[0] + answers[0] + queries[0];
    CountingSink sink;
    const auto whole = frames(s, {}, sink);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[1], answers[0]);
    for (size_t cut = 1; cut < s.size(); ++cut) ASSERT_EQ(frames(s, {cut}, sink), whole) << cut;
    for (size_t a = 1; a < s.size(); a += 7)
        for (size_t b = a + 1; b < s.size(); b += 13)
            ASSERT_EQ(frames(s, {a, b}, sink), whole) << a << " " << b;
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < s.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(frames(s, everyByte, sink), whole);
    EXPECT_EQ(sink.errors, 0);
}

TEST(LengthPrefixedTest, BoundsGapsAndBadHeaders) {
    std::string small = std::string("\x00\x03", 2) + "abc",
                big = std::string("\x00\x10", 2) + std::string(16, 'x');
    const std::string s = small + big + small;
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        CountingSink sink;
        // A message over the bound is stepped over (counted), and the next one is found.
        EXPECT_EQ(frames(s, {cut}, sink, 8), (std::vector<std::string>{small, small})) << cut;
        EXPECT_EQ(sink.errors, 1) << cut;
    }
    // A gap loses the direction: the held start is counted, nothing after it is framed.
    CountingSink sink;
    dpi::LengthPrefixed framer(kDns, 100);
    std::vector<std::string> out;
    auto onMessage = [&](const uint8_t* m, size_t n) {
        out.emplace_back(reinterpret_cast<const char*>(m), n);
    };
    framer.feed(bytes(small), 3, sink, onMessage);
    EXPECT_TRUE(framer.pending());
    framer.gap(sink);
    EXPECT_EQ(sink.errors, 1);
    framer.feed(bytes(s), s.size(), sink, onMessage);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(framer.lost());
    // A header the protocol refuses stops the framer.
    dpi::Framing refuses{2, [](dpi::Reader& h) { return h.be16() < 3 ? size_t{0} : 2 + size_t{h.be16()}; }};
    dpi::LengthPrefixed strict(refuses, 100);
    EXPECT_EQ(strict.feed(bytes(std::string("\x00\x01z", 3)), 3, sink, onMessage), dpi::FeedStatus::bad);
}

// The generic buffer: a parser that reads through the Reader waits for what needed() says.
TEST(StreamBufferTest, ParserWaitsForWhatTheReaderNeeds) {
    const std::string s = std::string("\x00\x02hi\x00\x05", 6) + "world" + std::string("\x00\x00", 2);
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        dpi::StreamBuffer buffer(64);
        CountingSink sink;
        std::vector<std::string> out;
        auto parse = [&](dpi::Reader& r) {
            size_t n = r.be16();
            const uint8_t* body = r.take(n);
            if (!r.ok()) return dpi::Parsed::more;
            out.emplace_back(reinterpret_cast<const char*>(body), n);
            return dpi::Parsed::message;
        };
        feedCut(s, {cut}, [&](const std::string& piece) {
            EXPECT_EQ(buffer.feed(bytes(piece), piece.size(), sink, parse), dpi::FeedStatus::ok);
        });
        EXPECT_EQ(out, (std::vector<std::string>{"hi", "world", ""})) << cut;
        EXPECT_EQ(buffer.held(), 0u);
    }
    // A message that cannot fit the bound is dropped and counted.
    dpi::StreamBuffer buffer(8);
    CountingSink sink;
    auto parse = [](dpi::Reader& r) {
        r.take(r.be16());
        return r.ok() ? dpi::Parsed::message : dpi::Parsed::more;
    };
    std::string large = std::string("\x00\x20", 2) + std::string(4, 'x');
    EXPECT_EQ(buffer.feed(bytes(large), large.size(), sink, parse), dpi::FeedStatus::overflow);
    EXPECT_EQ(sink.errors, 1);
    EXPECT_EQ(buffer.held(), 0u);
}

std::vector<std::string> lines(const std::string& s, const std::vector<size_t>& cuts, CountingSink& sink,
                               uint32_t maxLine = 4096, bool fold = false) {
    dpi::LineSplitter splitter(maxLine, fold);
    std::vector<std::string> out;
    auto onLine = [&](dpi::Line l) { out.emplace_back(reinterpret_cast<const char*>(l.data), l.size); };
    feedCut(s, cuts,
            [&](const std::string& piece) { splitter.feed(bytes(piece), piece.size(), sink, onLine); });
    splitter.finish(sink, onLine);
    return out;
}

// What the splitter must give: lines ended by LF, one CR before it removed.
std::vector<std::string> naiveLines(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t lf; (lf = s.find('\n', from)) != std::string::npos; from = lf + 1) {
        std::string line = s.substr(from, lf - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// SMTP, POP3 and FTP sessions of real servers, both directions, cut at every byte.
TEST(LineSplitterTest, RealTextSessionsCutAnywhere) {
    for (const char* capture : {"smtp_python.pcap", "pop3_dovecot.pcap", "ftp_vsftpd.pcap"})
        for (bool client : {true, false})
            for (const auto& s : streams(capture, client)) {
                SCOPED_TRACE(std::string(capture) + (client ? " client" : " server"));
                CountingSink sink;
                const auto expected = naiveLines(s);
                ASSERT_FALSE(expected.empty());
                EXPECT_EQ(lines(s, {}, sink), expected);
                for (size_t cut = 1; cut < s.size(); ++cut) ASSERT_EQ(lines(s, {cut}, sink), expected) << cut;
                std::vector<size_t> everyByte;
                for (size_t i = 1; i < s.size(); ++i) everyByte.push_back(i);
                EXPECT_EQ(lines(s, everyByte, sink), expected);
                EXPECT_EQ(sink.errors, 0);
            }
}

TEST(LineSplitterTest, FoldingBoundsAndGaps) {
    struct Case {
        const char* what;
        std::string text;
        uint32_t maxLine;
        bool fold;
        std::vector<std::string> expected;
        int errors;
    } cases[] = {
        {"lone LF and CRLF", "a\nb\r\n\r\nc\r\n", 64, false, {"a", "b", "", "c"}, 0},
        {"a lone CR is text", "a\rb\r\n", 64, false, {"a\rb"}, 0},
        {"continuations fold",
         "Subject: one\r\n two\r\n\tthree\r\nX: y\r\n\r\n",
         64,
         true,
         {"Subject: one two\tthree", "X: y", ""},
         0},
        {"without folding a continuation is a line", "A: 1\r\n 2\r\n", 64, false, {"A: 1", " 2"}, 0},
        {"the last line's continuation stays open until the end", "A: 1\r\n", 64, true, {"A: 1"}, 0},
        {"an over-long line is skipped and counted",
         "short\r\n" + std::string(40, 'x') + "\r\nnext\r\n",
         16,
         false,
         {"short", "next"},
         1},
        {"an over-long folded line is skipped with its continuations",
         "A: " + std::string(10, 'x') + "\r\n " + std::string(10, 'y') + "\r\nB: 2\r\n",
         16,
         true,
         {"B: 2"},
         1},
        {"a line without its end is counted at the end", "done\r\nhalf", 64, false, {"done"}, 1},
    };
    for (const auto& c : cases)
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            CountingSink sink;
            EXPECT_EQ(lines(c.text, {cut}, sink, c.maxLine, c.fold), c.expected) << c.what << " cut " << cut;
            EXPECT_EQ(sink.errors, c.errors) << c.what << " cut " << cut;
        }

    // A gap: the held part goes (counted), the bytes after the hole up to the next line end are
    // not a line, and the line after that is.
    CountingSink sink;
    dpi::LineSplitter splitter(64, true);
    std::vector<std::string> out;
    auto onLine = [&](dpi::Line l) { out.emplace_back(reinterpret_cast<const char*>(l.data), l.size); };
    auto feed = [&](const std::string& s) { splitter.feed(bytes(s), s.size(), sink, onLine); };
    feed("USER alice\r\nPASS sec");
    splitter.gap(sink);
    feed("ret\r\n tail\r\nQUIT\r\n");
    splitter.finish(sink, onLine);
    EXPECT_EQ(out, (std::vector<std::string>{"USER alice", "QUIT"}));
    EXPECT_EQ(sink.errors, 1);
}

}  // namespace dpi_stream_test
