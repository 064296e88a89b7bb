#include <ferrowind/TimeFacet.hpp>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <string>

using namespace ferrowind;
using boost::gregorian::date;
using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

std::string iso(const ptime& time) {
    char buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    const int length = TimeFacet::to_iso_8601(buffer, time);
    EXPECT_EQ(static_cast<int>(std::strlen(buffer)), length);
    return buffer;
}

}  // namespace

TEST(TimeFacetTest, Iso8601Text) {
    const ptime t(date(2024, 1, 2), time_duration(3, 4, 5));
    EXPECT_EQ("2024-01-02T03:04:05Z", iso(t));
    EXPECT_EQ("2024-01-02T03:04:05.000007Z", iso(t + microseconds(7)));
    EXPECT_EQ("2024-01-02T03:04:05.999999Z", iso(t + microseconds(999999)));
    EXPECT_EQ("0000-00-00T00:00:00Z", iso(ptime(boost::posix_time::not_a_date_time)));
    EXPECT_EQ("9999-12-31T23:59:59Z", iso(ptime(boost::posix_time::pos_infin)));
    EXPECT_EQ("1400-01-01T00:00:00Z", iso(ptime(boost::posix_time::neg_infin)));
}

TEST(TimeFacetTest, EpochSecondsKeepWholeMilliseconds) {
    const ptime epoch(date(1970, 1, 1));
    EXPECT_DOUBLE_EQ(0.001, TimeFacet::to_epoch_ms(epoch + microseconds(1500)));
    const ptime t(date(2024, 1, 2), time_duration(3, 4, 5));
    const double whole = static_cast<double>((t - epoch).total_seconds());
    EXPECT_DOUBLE_EQ(whole + 0.123, TimeFacet::to_epoch_ms(t + microseconds(123456)));
    EXPECT_DOUBLE_EQ(0.0, TimeFacet::to_epoch_ms(epoch));
}

TEST(TimeFacetTest, ParsesWithItsFormatAndRejectsOtherText) {
    TimeFacet facet("%Y-%m-%d %H:%M");
    ptime time;
    facet.fromString("2024-01-02 10:00", time);
    EXPECT_EQ(ptime(date(2024, 1, 2), time_duration(10, 0, 0)), time);
    // The same object parses again after a failure.
    EXPECT_ANY_THROW(facet.fromString("ten o'clock", time));
    EXPECT_ANY_THROW(facet.fromString("", time));
    facet.fromString("1999-12-31 23:59", time);
    EXPECT_EQ(ptime(date(1999, 12, 31), time_duration(23, 59, 0)), time);

    TimeFacet time_only("%H:%M:%S");
    time_only.fromString("11:59:00", time);
    EXPECT_EQ(time_duration(11, 59, 0), time.time_of_day());
}
