#include <dozi/algorithm.hpp>
#include <dozi/ihash.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using namespace dozi::algorithm;

namespace {

const std::string FFFD = "\xEF\xBF\xBD";

std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string encodeHex(long double value, int exp_bits, int frac_bits) {
    unsigned char buf[16] = {};
    float_to_bytes(value, buf, exp_bits, frac_bits);
    return hex(buf, static_cast<std::size_t>(1 + exp_bits + frac_bits) / 8);
}

// The host's own IEEE layouts, most significant byte first, as the oracle.
template <typename T>
std::string hostHex(T value) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    unsigned char be[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) be[i] = raw[sizeof(T) - 1 - i];
    return hex(be, sizeof(T));
}

}  // namespace

TEST(XmlEncode, EscapesMarkupAndReplacesWhatXmlCannotCarry) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {std::string("nul\0x", 5), "nul" + FFFD + "x"},
        {"\x01\x1f\x7f", FFFD + FFFD + "\x7f"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"A\xFF"
         "B",
         "A" + FFFD + "B"},
        {"\xC0\x80", FFFD + FFFD},  // overlong: each byte
        {"\xE2\x82"
         "A",
         FFFD + "A"},                                     // cut sequence: one replacement
        {"x\xE2\x82", "x" + FFFD},                        // cut at the end
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\xEF\xBF\xBE\xEF\xBF\xBF", FFFD + FFFD},        // non-characters
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, xml_encode(c.in)) << c.in;
}

TEST(XmlEncode, FormsKeepWhiteSpaceAParserWouldChange) {
    const std::string in = "a\tb\nc\r\nd<";
    EXPECT_EQ(xml_encode(in, xml_form::as_is), "a\tb\nc\r\nd&lt;");
    EXPECT_EQ(xml_encode(in, xml_form::text), "a\tb\nc&#13;\nd&lt;");
    EXPECT_EQ(xml_encode(in, xml_form::attribute), "a&#9;b&#10;c&#13;&#10;d&lt;");
}

TEST(UrlCoding, EncodeDecode) {
    EXPECT_EQ("a%20b%2Bc%26d%3D%2F%25~-._Z9", url_encode("a b+c&d=/%~-._Z9"));
    EXPECT_EQ("%C3%A9%00", url_encode(std::string("\xC3\xA9\0", 3)));
    const struct {
        std::string in, out;
    } decodes[] = {
        {"a=%41", "a=A"},
        {"a+b%20c", "a b c"},
        {"%2f%2F", "//"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto& c : decodes) EXPECT_EQ(c.out, url_decode(c.in)) << c.in;

    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(all, url_decode(url_encode(all)));
}

TEST(Base64, Rfc4648VectorsAndRoundTrip) {
    const struct {
        std::string plain, encoded;
    } vectors[] = {{"", ""},
                   {"f", "Zg=="},
                   {"fo", "Zm8="},
                   {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="},
                   {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        std::string out;
        EXPECT_TRUE(base64_encode(v.plain, out));
        EXPECT_EQ(v.encoded, out);
        EXPECT_TRUE(base64_decode(v.encoded, out));
        EXPECT_EQ(v.plain, out);
    }
    std::string all, encoded, decoded;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
    ASSERT_TRUE(base64_encode(all, encoded));
    EXPECT_EQ(std::string::npos,
              encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    ASSERT_TRUE(base64_decode(encoded, decoded));
    EXPECT_EQ(all, decoded);
}

TEST(Base64, DecodeAcceptsMissingPaddingAndRejectsNonBase64) {
    std::string out;
    EXPECT_TRUE(base64_decode("Zg", out));
    EXPECT_EQ("f", out);
    EXPECT_TRUE(base64_decode("Zm8", out));
    EXPECT_EQ("fo", out);
    EXPECT_TRUE(base64_decode("dXNlcjpwYXNz", out));
    EXPECT_EQ("user:pass", out);
    for (const char* bad : {"Z", "Zg=", "Z===", "=Zg=", "Zm9v!", "Zm 9v", "Zm9v\n", "Zg==Zg==", "Zm9vY"}) {
        EXPECT_FALSE(base64_decode(bad, out)) << bad;
    }
}

TEST(FloatBytes, KnownLayouts) {
    const long double inf = std::numeric_limits<long double>::infinity();
    const struct {
        long double value;
        int exp, frac;
        const char* hex;
    } cases[] = {
        {1.0L, 8, 23, "3f800000"},
        {-2.5L, 8, 23, "c0200000"},
        {0.0L, 8, 23, "00000000"},
        {-0.0L, 8, 23, "80000000"},
        {inf, 8, 23, "7f800000"},
        {-inf, 8, 23, "ff800000"},
        {std::numeric_limits<long double>::quiet_NaN(), 8, 23, "7fc00000"},
        {std::ldexp(1.0L, -149), 8, 23, "00000001"},  // smallest subnormal
        {std::ldexp(1.0L, -126), 8, 23, "00800000"},  // smallest normal
        {FLT_MAX, 8, 23, "7f7fffff"},
        {1e39L, 8, 23, "7f800000"},                         // overflow
        {std::ldexp(1.0L, -151), 8, 23, "00000000"},        // below half the smallest step
        {1.0L + std::ldexp(1.0L, -24), 8, 23, "3f800000"},  // tie: to even
        {1.0L + std::ldexp(3.0L, -24), 8, 23, "3f800002"},  // tie: to even (up)
        {std::ldexp(1.0L, -127) * 3 / 2 * (1 - std::ldexp(1.0L, -30)), 8, 23, "00600000"},
        {std::ldexp(2.0L - std::ldexp(1.0L, -24), -127), 8, 23, "00800000"},  // subnormal rounds to normal
        {std::ldexp(2.0L - std::ldexp(1.0L, -24), 127), 8, 23, "7f800000"},   // rounds to infinity
        {1.0L, 11, 52, "3ff0000000000000"},
        {0.1, 11, 52, "3fb999999999999a"},
        {1.0L, 15, 112, "3fff0000000000000000000000000000"},
        {-2.0L, 15, 112, "c0000000000000000000000000000000"},
        {inf, 15, 112, "7fff0000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.hex, encodeHex(c.value, c.exp, c.frac)) << static_cast<double>(c.value) << " " << c.exp;
    }
    EXPECT_EQ(hostHex(-1e300), encodeHex(-1e300L, 11, 52));
}

TEST(FloatBytes, MatchesHostLayoutsAndRoundTrips) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t r = rng();
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(r));
        const double d = std::bit_cast<double>(r);
        const long double ld =
            static_cast<long double>(d) * std::ldexp(1.0L, static_cast<int>(r % 20000) - 10000);
        if (!std::isnan(f)) {
            ASSERT_EQ(hostHex(f), encodeHex(f, 8, 23)) << f;
        }
        if (std::isnan(d)) continue;
        // Wider values round like the host's own conversion.
        ASSERT_EQ(hostHex(static_cast<float>(d)), encodeHex(d, 8, 23)) << d;
        ASSERT_EQ(hostHex(d), encodeHex(d, 11, 52)) << d;
        ASSERT_EQ(hostHex(static_cast<__float128>(ld)), encodeHex(ld, 15, 112));
        ASSERT_EQ(hostHex(static_cast<double>(ld)), encodeHex(ld, 11, 52));

        const struct {
            long double value;
            int exp, frac;
        } trips[] = {{f, 8, 23}, {d, 11, 52}, {ld, 15, 112}};
        for (const auto& t : trips) {
            if (std::isnan(t.value)) continue;
            unsigned char buf[16];
            long double back = 0;
            float_to_bytes(t.value, buf, t.exp, t.frac);
            float_from_bytes(back, buf, t.exp, t.frac);
            ASSERT_EQ(t.value, back);
            ASSERT_EQ(std::signbit(t.value), std::signbit(back));
        }
    }
    unsigned char buf[16];
    long double back = 0;
    float_to_bytes(std::numeric_limits<long double>::quiet_NaN(), buf, 15, 112);
    float_from_bytes(back, buf, 15, 112);
    EXPECT_TRUE(std::isnan(back));
    // A binary128 fraction wider than long double rounds once, to nearest.
    const unsigned char wide[16] = {0x3f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    float_from_bytes(back, wide, 15, 112);
    EXPECT_EQ(2.0L, back);
}

TEST(CaseInsensitiveHash, EqualIgnoringAsciiCase) {
    dozi::ihash hash;
    dozi::iequal_to equal;
    EXPECT_TRUE(equal("Content-Type", "content-TYPE"));
    EXPECT_EQ(hash("Content-Type"), hash("CONTENT-TYPE"));
    EXPECT_FALSE(equal("Content-Type", "Content-Typ"));
    EXPECT_FALSE(equal("a", "b"));
    EXPECT_FALSE(equal("\xC3\xA9", "\xC3\x89"));  // no case folding beyond ASCII

    dozi::ihash_multimap headers;
    headers.emplace("Set-Cookie", "a=1");
    headers.emplace("set-cookie", "b=2");
    headers.emplace("Host", "x");
    EXPECT_EQ(2u, headers.count("SET-COOKIE"));
    EXPECT_EQ("x", headers.find("host")->second);
}

TEST(LogText, EscapesControlBytesAndCuts) {
    using dozi::algorithm::log_text;
    EXPECT_EQ("plain/path", log_text("plain/path", 200));
    EXPECT_EQ("a\\x0d\\x0aINFO forged\\x1b[31m\\\\", log_text("a\r\nINFO forged\x1b[31m\\", 200));
    EXPECT_EQ("abc...", log_text("abcdef", 3));
    EXPECT_EQ("\xc3\xa9", log_text("\xc3\xa9", 10));  // UTF-8 stays as it is
}
