// The event documents' writer against the generator it replaces: yajl's own
// string escaping and double form, printf's "%.20g", TimeFacet's times.
#include <marrowfin/streams/JsonWriter.hpp>

#include <ferrowind/TimeFacet.hpp>
#include <ferrowind/YajlGen.hpp>

#include <gtest/gtest.h>
#include <yajl/yajl_gen.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace ferrowind;

namespace {

// yajl's text of a one-element array holding what `emit` generates.
template <typename Emit>
std::string yajlText(Emit emit) {
    yajl_gen gen = yajl_gen_alloc(nullptr);
    yajl_gen_array_open(gen);
    emit(gen);
    yajl_gen_array_close(gen);
    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    yajl_gen_get_buf(gen, &buffer, &length);
    std::string text(reinterpret_cast<const char*>(buffer), length);
    yajl_gen_free(gen);
    return text;
}

template <typename Emit>
std::string writerText(Emit emit) {
    JsonWriter writer(16);
    writer.openArray();
    emit(writer);
    writer.closeArray();
    return writer.str();
}

std::string printfDouble(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.20g", value);
    std::string expected = text;
    if (expected.find_first_not_of("0123456789-") == std::string::npos) expected += ".0";
    return expected;
}

double fromBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

TEST(JsonWriter, StringsEscapedAsYajlDoes) {
    std::vector<std::string> texts = {"",          "plain",        "a/b",         "\"\\",
                                      "tab\there", "\x7f\x80\xff", "h\xc3\xa9llo"};
    // Every byte value, alone and inside runs long enough for the word-wide scan.
    for (int c = 0; c < 256; ++c) {
        texts.emplace_back(1, static_cast<char>(c));
        texts.push_back("0123456789abcdef" + std::string(1, static_cast<char>(c)) + "0123456789");
    }
    // One byte to escape at each place of texts of every short length, alone
    // and before another at the end: short texts are read in overlapping words.
    for (std::size_t length = 1; length <= 33; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            std::string text(length, 'x');
            text[at] = '"';
            texts.push_back(text);
            text[length - 1] = '\n';
            texts.push_back(text);
        }
    }
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::string text(random() % 40, '\0');
        for (char& c : text)
            c = static_cast<char>(random() % 5 == 0 ? random() % 0x24 + 0x1c : random() % 256);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        const std::string expected = yajlText([&](yajl_gen gen) {
            yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(text.data()), text.size());
            yajl_gen_map_open(gen);
            yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(text.data()), text.size());
            yajl_gen_integer(gen, 1);
            yajl_gen_map_close(gen);
        });
        const std::string actual = writerText([&](JsonWriter& writer) {
            writer.string(text);
            writer.openObject();
            writer.key(text);
            writer.integer(1);
            writer.closeObject();
        });
        EXPECT_EQ(expected, actual);
        JsonWriter alone;
        alone.string(text);
        std::size_t length = 0;
        EXPECT_EQ(alone.str() + ":", JsonWriter::keyText(text, length).substr(0, length));
    }
}

TEST(JsonWriter, IntegersAtTheirLimits) {
    EXPECT_EQ("[-2147483648,4294967295,-9223372036854775808,18446744073709551615,0]",
              writerText([](JsonWriter& writer) {
                  writer.integer(std::numeric_limits<int>::min());
                  writer.integer(std::numeric_limits<unsigned int>::max());
                  writer.integer(std::numeric_limits<long>::min());
                  writer.integer(std::numeric_limits<unsigned long>::max());
                  writer.integer(0);
              }));
}

TEST(JsonWriter, DoublesAsPrintfAndYajlWriteThem) {
    std::vector<double> values = {0.0, -0.0, 1.0, 2.0, 0.1, 0.01325, 1700000000.123, -3.0, 1e-3,
                                  0.00099999999999999991, 1e19, 1e20, 99999999999999991611392.0, 1e21, 5e-324,
                                  2.2250738585072014e-308, std::numeric_limits<double>::max(),
                                  123456789012345678.0, 99999999999999999999.0,
                                  // Ties at the 20th digit: rounded to even.
                                  1.0 + std::ldexp(1.0, -20), 1.0 + 3 * std::ldexp(1.0, -20),
                                  8.0 + std::ldexp(1.0, -17), 0.5 + std::ldexp(1.0, -24)};
    std::mt19937_64 random(11);
    for (int i = 0; i < 40000; ++i) {
        // Any finite bit pattern; values near the fast range; short decimals;
        // integers; times in seconds with milliseconds.
        double v = fromBits(random());
        if (!std::isfinite(v)) continue;
        values.push_back(v);
        values.push_back(
            std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 140) - 120));
        values.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 2000000) - 1000000) /
                         std::pow(10.0, static_cast<double>(random() % 12)));
        values.push_back(static_cast<double>(random() >> (random() % 64)));
        values.push_back(static_cast<double>(random() % 4000000000000ULL) / 1000.0);
    }
    for (const double v : values) {
        const std::string expected = printfDouble(v);
        ASSERT_EQ("[" + expected + "]", writerText([&](JsonWriter& writer) { writer.number(v); }))
            << std::hexfloat << v;
        ASSERT_EQ("[" + expected + "]", yajlText([&](yajl_gen gen) { yajl_gen_double(gen, v); }));
    }
    // The generator refuses what JSON cannot hold.
    for (const double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        JsonWriter writer;
        EXPECT_THROW(writer.number(v), YajlGen::YajlGenException);
    }
}

TEST(JsonWriter, TimesAsTimeFacetGivesThem) {
    using boost::posix_time::ptime;
    const ptime first(boost::gregorian::date(1400, 1, 1));
    const ptime last(boost::gregorian::date(9999, 12, 31),
                     boost::posix_time::microseconds(86'400'000'000LL - 1));
    std::vector<ptime> times = {
        first,
        last,
        ptime(boost::gregorian::date(1970, 1, 1)),
        ptime(boost::gregorian::date(1969, 12, 31), boost::posix_time::seconds(86399)),
        ptime(boost::gregorian::date(2000, 2, 29), boost::posix_time::microseconds(5)),
        ptime(boost::gregorian::date(1900, 3, 1)),
        ptime(),
        ptime(boost::date_time::pos_infin),
        ptime(boost::date_time::neg_infin)};
    std::mt19937_64 random(3);
    const std::int64_t span = (last - first).total_microseconds();
    for (int i = 0; i < 20000; ++i) {
        const auto offset = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span));
        // Whole seconds too, which end in Z without a fraction.
        times.push_back(first +
                        boost::posix_time::microseconds(i % 2 ? offset : offset / 1'000'000 * 1'000'000));
    }
    for (const ptime& t : times) {
        char text[32];
        const int length = TimeFacet::to_iso_8601(text, t);
        ASSERT_EQ("[\"" + std::string(text, static_cast<std::size_t>(length)) + "\"]",
                  writerText([&](JsonWriter& writer) { writer.time(t); }));
        ASSERT_EQ(TimeFacet::to_epoch_ms(t), JsonWriter::epochSeconds(t)) << text;
    }
}

// One writer keeps the text of the last second it wrote: times in the same
// second, across second, day and year ends, and with special or far times
// between them, each as TimeFacet gives it.
TEST(JsonWriter, TimesInARowReuseOnlyTheirOwnSecond) {
    using boost::posix_time::microseconds;
    using boost::posix_time::ptime;
    const ptime new_year(boost::gregorian::date(2026, 12, 31), microseconds(86'400'000'000LL - 1'500'000));
    std::vector<ptime> times;
    for (std::int64_t step : {0, 1, 499'999, 500'000, 500'001, 1'000'000, 1'499'999, 1'500'000, 1'500'001})
        times.push_back(new_year + microseconds(step));
    times.push_back(new_year);
    times.push_back(ptime());
    times.push_back(new_year + microseconds(1'500'000));
    const ptime far = ptime(boost::gregorian::date(9999, 12, 31)) + boost::posix_time::hours(24);
    times.push_back(far);
    times.push_back(new_year + microseconds(1'500'000));
    times.push_back(ptime(boost::date_time::pos_infin));
    times.push_back(ptime(boost::gregorian::date(1970, 1, 1)));
    times.push_back(ptime(boost::gregorian::date(1970, 1, 1), microseconds(7)));
    JsonWriter writer(16);
    writer.openArray();
    std::string expected = "[";
    for (const ptime& t : times) {
        if (expected.size() > 1) expected += ',';
        if (t == far) {
            expected += "\"10000-01-01T00:00:00Z\"";
        } else {
            char text[32];
            const int length = TimeFacet::to_iso_8601(text, t);
            expected += '"' + std::string(text, static_cast<std::size_t>(length)) + '"';
        }
        writer.time(t);
    }
    writer.closeArray();
    EXPECT_EQ(expected + "]", writer.str());
}

TEST(JsonWriter, TimesBeyondFourDigitYearsAreWrittenWhole) {
    using boost::posix_time::ptime;
    const ptime epoch(boost::gregorian::date(1970, 1, 1));
    const ptime last(boost::gregorian::date(9999, 12, 31));
    // Arithmetic leaves the calendar's range unchecked; 146,097 days are
    // 400 years.
    const std::pair<ptime, std::string> cases[] = {
        {last + boost::posix_time::hours(24), "10000-01-01T00:00:00Z"},
        {last + boost::posix_time::hours(24 * 61) + boost::posix_time::microseconds(5),
         "10000-03-01T00:00:00.000005Z"},
        {epoch + boost::posix_time::hours(24LL * 146'097 * 100), "41970-01-01T00:00:00Z"},
        {epoch - boost::posix_time::hours(24LL * 146'097 * 5) + boost::posix_time::seconds(61),
         "-0030-01-01T00:01:01Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ("[\"" + c.second + "\"]", writerText([&](JsonWriter& writer) { writer.time(c.first); }));
        EXPECT_TRUE(std::isfinite(JsonWriter::epochSeconds(c.first))) << c.second;
    }
    const ptime farthest =
        epoch + boost::posix_time::microseconds(std::numeric_limits<std::int64_t>::max() / 2);
    EXPECT_EQ(writerText([&](JsonWriter& writer) { writer.time(farthest); }),
              "[\"148108-07-06T14:00:27.387903Z\"]");
}

TEST(JsonWriter, StructureAndReuse) {
    JsonWriter writer(4);
    for (int round = 0; round < 2; ++round) {
        writer.clear();
        writer.openObject();
        writer.key("a");
        writer.openArray();
        writer.closeArray();
        std::size_t length = 0;
        const std::string key = JsonWriter::keyText("b", length);
        writer.preparedKey(key.data(), length);
        writer.openArray();
        writer.string("x");
        writer.openObject();
        writer.closeObject();
        writer.integer(-1);
        writer.closeArray();
        writer.key("c");
        writer.string(std::string(10000, 'y'));
        writer.closeObject();
        EXPECT_EQ(R"({"a":[],"b":["x",{},-1],"c":")" + std::string(10000, 'y') + "\"}", writer.str());
    }
}
