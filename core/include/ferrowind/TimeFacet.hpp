// Parses time stamps with a boost date_time format, and formats time stamps
// as ISO 8601 text and as epoch seconds for the event writers.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/date_time/time_facet.hpp>

#include <sstream>
#include <string>

namespace ferrowind {

class TimeFacet {
public:
    using time_input_facet = boost::date_time::time_input_facet<boost::posix_time::ptime, char>;

    // `format` uses the boost date_time flags ("%Y-%m-%d %H:%M:%S").
    explicit TimeFacet(const std::string& format);
    TimeFacet(const TimeFacet&) = delete;
    TimeFacet& operator=(const TimeFacet&) = delete;

    const std::string& getFormat() const { return m_format; }

    // Parses `text` into `time` (not-a-date-time beforehand). Text that does
    // not fit the format throws whatever the facet raises (std::exception).
    void fromString(const std::string& text, boost::posix_time::ptime& time);

    // NUL-terminated "YYYY-MM-DDTHH:MM:SS[.ffffff]Z" into `buffer` (at least
    // 32 bytes); "0000-00-00T00:00:00Z" for not-a-date-time. Returns the
    // length of the text.
    static int to_iso_8601(char* buffer, const boost::posix_time::ptime& time);

    // Seconds since 1970-01-01 with millisecond precision (truncated).
    static double to_epoch_ms(const boost::posix_time::ptime& time);

private:
    std::string m_format;
    std::istringstream m_input_stream;
    time_input_facet* m_input_facet_ptr;  // owned by the stream's locale
};

}  // namespace ferrowind
