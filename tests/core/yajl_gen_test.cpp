#include <ferrowind/EventMessageLogger.hpp>
#include <ferrowind/YajlGen.hpp>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <expect_throw.hpp>
#include <string>

using ferrowind::YajlGen;
using namespace boost::posix_time;
using boost::gregorian::date;

namespace {

std::string text(const YajlGen& gen) {
    const unsigned char* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(yajl_gen_status_ok, yajl_gen_get_buf(gen.get(), &buf, &len));
    return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace

TEST(YajlGen, WritesCompactObjectWithEveryValueKind) {
    YajlGen gen;
    gen.mapOpen();
    gen.jsonEmit("s", std::string("a\"b"));
    gen.jsonEmit("c", "text");
    gen.jsonEmit("i", -5);
    gen.jsonEmit("ll", 9007199254740993LL);
    gen.jsonEmit("t0", ptime(date(2023, 1, 2), hours(3) + minutes(4) + seconds(5)));
    gen.jsonEmit("t1", ptime(date(2023, 1, 2), hours(3) + minutes(4) + seconds(5) + microseconds(1)));
    gen.jsonEmit("t2", ptime(date(1400, 12, 31), microseconds(999999)));
    gen.jsonEmit("nadt", ptime(not_a_date_time));
    gen.jsonEmit("k");
    gen.jsonEmit("v");
    gen.mapClose();
    EXPECT_EQ(
        "{\"s\":\"a\\\"b\",\"c\":\"text\",\"i\":-5,\"ll\":9007199254740993,"
        "\"t0\":\"2023-01-02T03:04:05Z\",\"t1\":\"2023-01-02T03:04:05.000001Z\","
        "\"t2\":\"1400-12-31T00:00:00.999999Z\",\"nadt\":\"0000-00-00T00:00:00Z\",\"k\":\"v\"}",
        text(gen));
}

TEST(YajlGen, BeautifyIndentsWithTabsAndResetStartsANewDocument) {
    YajlGen pretty(true);
    pretty.mapOpen();
    pretty.jsonEmit("a", 1);
    pretty.mapClose();
    EXPECT_EQ("{\n\t\"a\": 1\n}\n", text(pretty));

    YajlGen gen;
    gen.mapOpen();
    gen.mapClose();
    EXPECT_THROW(gen.mapOpen(), YajlGen::YajlGenJsonCompleteException);
    gen.reset();
    gen.mapOpen();
    gen.jsonEmit("b", 2);
    gen.mapClose();
    EXPECT_EQ("{\"b\":2}", text(gen));
}

TEST(YajlGen, RealGeneratorErrorsBecomeExceptions) {
    YajlGen gen;
    gen.mapOpen();
    // A number where a key belongs.
    EXPECT_THROW_MESSAGE(YajlGen::validateStatus(yajl_gen_integer(gen.get(), 1)), YajlGen::YajlGenException,
                         "YajlGen error: at a point where a map key is generated, a function other than "
                         "yajl_gen_string was called");
    YajlGen numbers;
    EXPECT_THROW(YajlGen::validateStatus(yajl_gen_double(numbers.get(), 1.0 / 0.0)),
                 YajlGen::YajlGenException);
}

TEST(YajlGen, StatusTexts) {
    const struct {
        int status;
        const char* message;
    } cases[] = {
        {1,
         "YajlGen error: at a point where a map key is generated, a function other than yajl_gen_string was "
         "called"},
        {2, "YajlGen error: YAJL's maximum generation depth was exeeded"},
        {3, "YajlGen error: a generator function (yajl_gen_XXX) was called while in an error state"},
        {4, "a complete JSON document has already been generated"},
        {5, "YajlGen error: an invalid number was passed in (infinity or NaN)"},
        {6, "YajlGen error: a print callback was passed in, so no internal buffer to get from"},
        {7,
         "YajlGen error: returned from yajl_gen_string() when the yajl_gen_validate_utf8 option is enabled "
         "and "
         "an invalid was passed by client code"},
        {8, "YajlGen error: unknown status"},
        {-1, "YajlGen error: unknown status"},
    };
    EXPECT_NO_THROW(YajlGen::validateStatus(yajl_gen_status_ok));
    for (const auto& c : cases) {
        try {
            YajlGen::validateStatus(c.status);
            ADD_FAILURE() << c.status;
        } catch (const ferrowind::Exception& e) {
            EXPECT_STREQ(c.message, e.what()) << c.status;
            EXPECT_EQ(c.status == 4,
                      dynamic_cast<const YajlGen::YajlGenJsonCompleteException*>(&e) != nullptr);
        }
    }
}

TEST(EventMessageLogger, OneLoggerNamedStreamEvent) {
    log4cplus::Logger* logger = ferrowind::EventMessageLogger::get();
    ASSERT_NE(nullptr, logger);
    EXPECT_EQ(logger, ferrowind::EventMessageLogger::get());
    EXPECT_EQ(LOG4CPLUS_TEXT("stream.Event"), logger->getName());
}
