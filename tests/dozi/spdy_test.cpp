// SPDY frame parser and header decompressor on frames written as a peer
// writes them, and on malformed ones.
#include <dozi/spdy/parser.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <string>

using namespace dozi::spdy;

namespace {

std::string be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}
std::string be16(uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be24(uint32_t v) {
    return std::string{static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One side's header compression context.
class Deflater {
public:
    explicit Deflater(int version = 3) {
        deflateInit(&m_z, Z_DEFAULT_COMPRESSION);
        if (version < 3)
            deflateSetDictionary(&m_z, SPDY_V2_DICTIONARY, static_cast<uInt>(SPDY_V2_DICTIONARY_SIZE));
        else
            deflateSetDictionary(&m_z, SPDY_V3_DICTIONARY, static_cast<uInt>(SPDY_V3_DICTIONARY_SIZE));
    }
    ~Deflater() { deflateEnd(&m_z); }
    std::string operator()(const std::string& plain) {
        std::string out(plain.size() + plain.size() / 100 + 1024, '\0');
        m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        m_z.avail_in = static_cast<uInt>(plain.size());
        m_z.next_out = reinterpret_cast<Bytef*>(out.data());
        m_z.avail_out = static_cast<uInt>(out.size());
        deflate(&m_z, Z_SYNC_FLUSH);
        out.resize(out.size() - m_z.avail_out);
        return out;
    }

private:
    z_stream m_z{};
};

std::string block(const std::map<std::string, std::string>& headers, int version = 3) {
    auto len = [version](std::size_t n) {
        return version < 3 ? be16(static_cast<uint32_t>(n)) : be32(static_cast<uint32_t>(n));
    };
    std::string plain = len(headers.size());
    for (const auto& [n, v] : headers) plain += len(n.size()) + n + len(v.size()) + v;
    return plain;
}

std::string control(uint16_t type, uint8_t flags, const std::string& body, uint16_t version = 3) {
    return std::string{static_cast<char>(0x80 | (version >> 8)), static_cast<char>(version & 0xFF),
                       static_cast<char>(type >> 8), static_cast<char>(type & 0xFF),
                       static_cast<char>(flags)} +
           be24(static_cast<uint32_t>(body.size())) + body;
}

std::string synStream(Deflater& z, uint32_t id, const std::map<std::string, std::string>& h, int version = 3,
                      bool fin = false) {
    return control(1, fin ? 1 : 0, be32(id) + be32(0) + be16(0) + z(block(h, version)),
                   static_cast<uint16_t>(version));
}

struct Parsed {
    boost::tribool result;
    http_protocol_info frame;
    boost::system::error_code ec;
    uint32_t length;
    const char* next;
};

Parsed parseOne(const std::string& bytes, decompressor_ptr& d, bool request = true, uint32_t streams = 0) {
    dozi::spdy::parser p;
    Parsed out;
    out.length = static_cast<uint32_t>(bytes.size());
    out.result = p.parse(out.frame, out.ec, d, bytes.data(), out.length, streams, request);
    out.next = p.get_read_ptr();
    return out;
}

}  // namespace

TEST(SpdyParser, ControlFramesOfBothVersionsCarryTheirHeadersInNameOrder) {
    for (int version : {2, 3}) {
        Deflater client(version), server(version);
        decompressor_ptr d;
        const std::string syn =
            synStream(client, 1, {{"url", "/a"}, {"method", "GET"}, {"host", "x"}}, version, true);
        const std::string syn3 = synStream(client, 3, {{"url", "/b"}}, version);
        const std::string bytes = syn + syn3;
        Parsed a = parseOne(bytes, d);
        ASSERT_TRUE(boost::indeterminate(a.result)) << version << " " << a.ec.message();
        EXPECT_EQ(1u, a.frame.stream_id);
        EXPECT_EQ(HTTP_REQUEST, a.frame.http_type);
        EXPECT_TRUE(a.frame.last_chunk);
        EXPECT_EQ((std::map<std::string, std::string>{{"host", "x"}, {"method", "GET"}, {"url", "/a"}}),
                  a.frame.http_headers);
        EXPECT_EQ(bytes.data() + syn.size(), a.next);
        // The second frame uses the same compression context.
        Parsed b = parseOne(syn3, d);
        ASSERT_TRUE(b.result == true) << b.ec.message();
        EXPECT_EQ(3u, b.frame.stream_id);
        EXPECT_EQ("/b", b.frame.http_headers["url"]);

        // The reply comes through the server's own context.
        const std::string reply_body = be32(1) + (version < 3 ? be16(0) : std::string()) +
                                       server(block({{"status", "200 OK"}}, version));
        Parsed r = parseOne(control(2, 0, reply_body, static_cast<uint16_t>(version)), d, false);
        ASSERT_TRUE(r.result == true) << r.ec.message();
        EXPECT_EQ(HTTP_RESPONSE, r.frame.http_type);
        EXPECT_EQ("200 OK", r.frame.http_headers["status"]);
    }
}

TEST(SpdyParser, DataFramesMayRunPastTheChunk) {
    decompressor_ptr d;
    const std::string payload(4000, 'p');
    const std::string frame = be32(7) + std::string(1, '\x01') + be24(4000) + payload;
    Parsed part = parseOne(frame.substr(0, 1008), d);
    EXPECT_TRUE(part.result == true);
    EXPECT_EQ(HTTP_DATA, part.frame.http_type);
    EXPECT_EQ(7u, part.frame.stream_id);
    EXPECT_EQ(8u, part.frame.data_offset);
    EXPECT_EQ(4000u, part.frame.data_size);
    EXPECT_EQ(1000u, part.length);
    EXPECT_TRUE(part.frame.last_chunk);

    Parsed whole = parseOne(frame + control(3, 0, be32(7) + be32(5)), d);
    EXPECT_TRUE(boost::indeterminate(whole.result));
    EXPECT_EQ(4000u, whole.length);
}

TEST(SpdyParser, MalformedFramesAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
        parse_error error;
    };
    Deflater z;
    const std::string syn = synStream(z, 1, {{"a", "b"}});
    std::string bad_pairs = control(1, 0, be32(1) + be32(0) + be16(0) + Deflater()(be32(5) + be32(1) + "a"));
    const Case cases[] = {
        {"short header", std::string("\x80\x03\x00", 3), parse_error::incomplete_frame},
        {"version 4", control(1, 0, std::string(10, '\0'), 4), parse_error::bad_version},
        {"type 11", control(11, 0, ""), parse_error::bad_control_type},
        {"truncated control frame", syn.substr(0, syn.size() - 1), parse_error::incomplete_frame},
        {"syn_stream without its fields", control(1, 0, be32(1)), parse_error::bad_frame_length},
        {"stream 0", control(1, 0, be32(0) + be32(0) + be16(0)), parse_error::bad_stream_id},
        {"rst_stream of 4 bytes", control(3, 0, be32(1)), parse_error::bad_frame_length},
        {"header block not zlib", control(2, 0, be32(1) + "not compressed"), parse_error::bad_compression},
        {"pair lengths beyond the block", bad_pairs, parse_error::bad_header_block},
        {"data frame of stream 0", be32(0) + std::string(4, '\0'), parse_error::bad_stream_id},
    };
    for (const Case& c : cases) {
        decompressor_ptr d;
        Parsed p = parseOne(c.bytes, d);
        EXPECT_TRUE(p.result == false) << c.what;
        EXPECT_EQ(make_error_code(c.error), p.ec) << c.what << ": " << p.ec.message();
    }
    decompressor_ptr d;
    Parsed many = parseOne(syn, d, true, MAX_SPDY_STREAMS);
    EXPECT_EQ(make_error_code(parse_error::too_many_streams), many.ec);
}

TEST(SpdyDecompressor, BlockInflatingBeyondTheBoundIsRefused) {
    Deflater z;
    // 1 MiB of one letter compresses to about a kilobyte.
    const std::string huge = be32(1) + be32(1) + "n" + be32(1 << 20) + std::string(1 << 20, 'v');
    const std::string frame = control(1, 0, be32(1) + be32(0) + be16(0) + z(huge));
    ASSERT_LT(frame.size(), 16384u);
    decompressor_ptr d;
    Parsed p = parseOne(frame, d);
    EXPECT_TRUE(p.result == false);
    EXPECT_EQ(make_error_code(parse_error::header_block_too_large), p.ec);
    // The context is spent: later blocks of that direction fail too.
    Deflater fresh;
    Parsed later = parseOne(synStream(fresh, 3, {{"a", "b"}}), d);
    EXPECT_EQ(make_error_code(parse_error::bad_compression), later.ec);
}

TEST(SpdyParser, FrameKindAndValidation) {
    EXPECT_EQ(SPDY_CONTROL, dozi::spdy::parser::get_spdy_frame_type("\x80\x03\x00\x01\x00\x00\x00\x00", 8));
    EXPECT_EQ(SPDY_DATA, dozi::spdy::parser::get_spdy_frame_type(std::string(8, '\0').data(), 8));
    EXPECT_EQ(SPDY_INVALID, dozi::spdy::parser::get_spdy_frame_type("GET / HTTP/1.1", 14));
    EXPECT_EQ(SPDY_INVALID, dozi::spdy::parser::get_spdy_frame_type("\x80\x03", 2));
    EXPECT_TRUE(dozi::spdy::parser::is_spdy_control_frame("\x80\x02\x00\x0a\x00\x00\x00\x00", 8));
    EXPECT_FALSE(dozi::spdy::parser::is_spdy_control_frame("\x80\x04\x00\x01\x00\x00\x00\x00", 8));
    EXPECT_FALSE(dozi::spdy::parser::is_spdy_control_frame("\x80\x03\x00\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(0x7FFFFFFFu, dozi::spdy::parser::get_control_frame_stream_id(
                               "\x80\x03\x00\x01\x00\x00\x00\x0a\xff\xff\xff\xff", 12));
    EXPECT_EQ(0u, dozi::spdy::parser::get_control_frame_stream_id("\x80\x03\x00\x01\x00\x00\x00\x0a", 8));
}
