#include <ferrowind/EventValidator.hpp>

#include "core/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ferrowind::EventValidator;

namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

const std::string FFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(EventValidator, CheckWithUsableLength) {
    const struct {
        std::string text;
        bool valid;
        std::size_t usable;
    } cases[] = {
        {"abc" + bytes({0xE2, 0x82}), true, 3},
        {bytes({0xE2, 0x82}), true, 0},
        {bytes({0xE2, 0x82, 0xAC}), true, 3},
        {bytes({0xC3, 0xA9, 0xA9}), false, 0},
        {bytes({0x80}), false, 0},
        {"abc" + bytes({0xF5, 0x80}), false, 0},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), true, 4},
        {bytes({0xF0, 0x9F, 0x98}), true, 0},
        {"x" + bytes({0xF0, 0x9F, 0x98}), true, 1},
        {bytes({0xF0, 0x80, 0x80, 0x80, 0x80}), false, 0},  // lead and four continuations
        {bytes({0xC0, 0x80}), false, 0},                    // overlong
        {"a" + bytes({0xC1}), false, 0},
        {"a" + bytes({0xFF}), false, 0},
        {bytes({0xFF}) + "a", false, 0},                        // ill-formed before an ASCII end
        {bytes({0xC3}) + "x" + bytes({0xE2, 0x82}), false, 0},  // ill-formed before a cut end
        {bytes({0xED, 0xA0, 0x80}), false, 0},                  // surrogate
        {bytes({0xF4, 0x90, 0x80, 0x80}), false, 0},            // above U+10FFFF
        {std::string("a\0b", 3), true, 3},
        {"plain ascii", true, 11},
        // Longer texts: ASCII is passed over a word at a time.
        {"0123456789abcdef", true, 16},
        {"0123456789" + bytes({0xFF}) + "abcdefgh", false, 0},
        {"01234567" + bytes({0xC3, 0xA9}) + "x", true, 11},
        {"0123456789abcdefghij" + bytes({0xC0, 0x80}) + "k", false, 0},
    };
    for (const auto& c : cases) {
        std::size_t usable = 12345;
        EXPECT_EQ(c.valid, EventValidator::isValidUTF8(c.text.data(), c.text.size(), &usable))
            << testing::PrintToString(c.text);
        EXPECT_EQ(c.valid ? c.usable : 12345u, usable) << testing::PrintToString(c.text);
    }
}

// ASCII is passed over in pieces of several sizes: one byte with its top bit
// set, at any place of a text of any length, is still seen.
TEST(EventValidator, OneHighByteAnywhereIsSeen) {
    for (std::size_t length = 1; length <= 48; ++length) {
        const std::string ascii(length, 'a');
        std::size_t usable = 0;
        EXPECT_TRUE(EventValidator::isValidUTF8(ascii.data(), length)) << length;
        EXPECT_TRUE(EventValidator::isValidUTF8(ascii.data(), length, &usable)) << length;
        EXPECT_EQ(length, usable);
        for (std::size_t at = 0; at < length; ++at) {
            std::string text = ascii;
            text[at] = static_cast<char>(0xFF);
            EXPECT_FALSE(EventValidator::isValidUTF8(text.data(), length)) << length << " at " << at;
            // Not at the end (a lone 0xFF there is refused before the scan).
            if (at + 1 < length) {
                EXPECT_FALSE(EventValidator::isValidUTF8(text.data(), length, &usable))
                    << length << " at " << at;
            }
        }
    }
}

TEST(EventValidator, CheckWithoutUsableLengthNeedsTheWholeBuffer) {
    const std::string cut = bytes({0xE2, 0x82});
    EXPECT_FALSE(EventValidator::isValidUTF8(cut.data(), cut.size()));
    const std::string euro = bytes({0xE2, 0x82, 0xAC});
    EXPECT_TRUE(EventValidator::isValidUTF8(euro.data(), euro.size()));

    std::size_t usable = 99;
    EXPECT_TRUE(EventValidator::isValidUTF8("", 0, &usable));
    EXPECT_EQ(0u, usable);
    EXPECT_TRUE(EventValidator::isValidUTF8("", 0));
    EXPECT_THROW(EventValidator::isValidUTF8(nullptr, 0), EventValidator::NullSourcePointerException);
    EXPECT_THROW(EventValidator::isValidUTF8(nullptr, 3, &usable),
                 EventValidator::NullSourcePointerException);
    EXPECT_STREQ("In EventValidator, a NULL pointer was passed as the source for UTF-8 conversion",
                 EventValidator::NullSourcePointerException().what());
}

TEST(EventValidator, CleanseForecastAndOutput) {
    const struct {
        std::string in;
        std::size_t forecast;
        std::string out;
    } cases[] = {
        {bytes({0x41, 0xFF, 0x42}), 5, "A" + FFFD + "B"},
        {bytes({0xC0, 0x80}), 6, FFFD + FFFD},
        {bytes({0xE2, 0x82, 0x41}), 5, FFFD + "A"},
        {"x" + bytes({0xE2, 0x82}), 5, "x" + FFFD},  // a cut end is ill-formed here
        {bytes({0xED, 0xA0, 0x80}), 9, FFFD + FFFD + FFFD},
        {bytes({0xF0, 0x9F, 0x98, 0x80}), 4, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {std::string("nul\0inside \xC3\xA9", 13), 13, std::string("nul\0inside \xC3\xA9", 13)},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        const std::size_t forecast = EventValidator::getCleansedUTF8Length(c.in.data(), c.in.size());
        EXPECT_EQ(c.forecast, forecast) << testing::PrintToString(c.in);

        // Exactly the forecast: no room for a NUL unless the output is shorter.
        std::vector<char> out(forecast + 1, '#');
        std::size_t written = 0;
        ferrowind::DummyEventAllocator allocator;
        EventValidator::cleanseUTF8(allocator, c.in.data(), c.in.size(), out.data(), &written);
        EXPECT_EQ(c.out, std::string(out.data(), written)) << testing::PrintToString(c.in);
        EXPECT_EQ(written < forecast ? '\0' : '#', out[written]);
        EXPECT_EQ('#', out[forecast]);

        std::vector<char> temp(forecast + 1, '#');
        std::size_t temp_written = 0;
        EventValidator::cleanseUTF8_TEMP(c.in.data(), c.in.size(), temp.data(), &temp_written);
        EXPECT_EQ(c.out, std::string(temp.data(), temp_written));
        EXPECT_EQ('#', temp[forecast]);
    }
    std::size_t written = 0;
    char out[4];
    EXPECT_THROW(EventValidator::getCleansedUTF8Length(nullptr, 1),
                 EventValidator::NullSourcePointerException);
    EXPECT_THROW(EventValidator::cleanseUTF8_TEMP(nullptr, 1, out, &written),
                 EventValidator::NullSourcePointerException);
}

TEST(EventValidator, CleansedTextIsAlwaysValid) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
        all += static_cast<char>(255 - i);
    }
    std::vector<char> out(EventValidator::getCleansedUTF8Length(all.data(), all.size()));
    std::size_t written = 0;
    EventValidator::cleanseUTF8_TEMP(all.data(), all.size(), out.data(), &written);
    EXPECT_LE(written, out.size());
    EXPECT_TRUE(EventValidator::isValidUTF8(out.data(), written));
}

TEST(EventValidator, ConvertsNamedCharsetsToUtf8) {
    boost::shared_array<char> out;
    std::size_t length = 0;
    const std::string latin1 = bytes({0xE9, 0x41});
    ASSERT_TRUE(EventValidator::tryConvertingToUtf8("ISO-8859-1", latin1.data(), latin1.size(), out, length));
    EXPECT_EQ(4u, length);
    EXPECT_EQ(bytes({0xC3, 0xA9, 0x41, 0x00}), std::string(out.get(), length));

    const std::string sjis = bytes({0x82, 0xA0});  // HIRAGANA LETTER A
    ASSERT_TRUE(EventValidator::tryConvertingToUtf8("Shift_JIS", sjis.data(), sjis.size(), out, length));
    EXPECT_EQ(bytes({0xE3, 0x81, 0x82}), std::string(out.get()));

    boost::shared_array<char> untouched;
    EXPECT_FALSE(EventValidator::tryConvertingToUtf8("ISO-8859-1", "", 0, untouched, length));
    EXPECT_FALSE(EventValidator::tryConvertingToUtf8("ISO-8859-1", nullptr, 3, untouched, length));
    EXPECT_EQ(nullptr, untouched.get());

    testsupport::LogCapture log("stream.Event");
    EXPECT_FALSE(EventValidator::tryConvertingToUtf8("no-such-charset-x", "abc", 3, untouched, length));
    EXPECT_TRUE(log.contains("ERROR Unable to find converter for charset: no-such-charset-x"));
}

TEST(EventValidator, ExceptionTexts) {
    EXPECT_STREQ(
        "Unexpected ICU error code in EventValidator: u_strToUTF8 () returned U_ILLEGAL_ARGUMENT_ERROR",
        EventValidator::UnexpectedICUErrorCodeException("u_strToUTF8", "U_ILLEGAL_ARGUMENT_ERROR").what());
    EXPECT_STREQ("std::bad_alloc in EventValidator: utf_16_len = 7",
                 EventValidator::BadAllocException("utf_16_len = 7").what());
}
