#include <ferrowind/TimeFacet.hpp>

#include <boost/date_time/posix_time/posix_time_io.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <locale>

namespace ferrowind {

using boost::posix_time::ptime;

TimeFacet::TimeFacet(const std::string& format)
    : m_format(format), m_input_facet_ptr(new time_input_facet(format)) {
    // The locale takes ownership of the facet.
    m_input_stream.imbue(std::locale(std::locale::classic(), m_input_facet_ptr));
    // A text that does not fit must fail loudly, not leave a made-up time.
    m_input_stream.exceptions(std::ios_base::failbit | std::ios_base::badbit);
}

void TimeFacet::fromString(const std::string& text, ptime& time) {
    time = ptime(boost::posix_time::not_a_date_time);
    m_input_stream.clear();
    m_input_stream.str(text);
    m_input_stream >> time;
}

int TimeFacet::to_iso_8601(char* buffer, const ptime& time) {
    static const char NOT_A_TIME[] = "0000-00-00T00:00:00Z";
    if (time.is_not_a_date_time()) {
        std::memcpy(buffer, NOT_A_TIME, sizeof(NOT_A_TIME));
        return static_cast<int>(sizeof(NOT_A_TIME) - 1);
    }
    if (time.is_infinity()) {
        // Far ends of the representable range, so readers still get a valid stamp.
        const char* text = time.is_pos_infinity() ? "9999-12-31T23:59:59Z" : "1400-01-01T00:00:00Z";
        std::strcpy(buffer, text);
        return static_cast<int>(std::strlen(text));
    }
    const auto date = time.date();
    const auto tod = time.time_of_day();
    int length = std::snprintf(buffer, 32, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", static_cast<int>(date.year()),
                               static_cast<int>(date.month()), static_cast<int>(date.day()),
                               static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                               static_cast<int>(tod.seconds()));
    const long fraction = static_cast<long>(tod.fractional_seconds());
    if (fraction > 0) {
        length += std::snprintf(buffer + 19, 13, ".%.6ldZ", fraction);
    } else {
        buffer[19] = 'Z';
        buffer[20] = '\0';
        length = 20;
    }
    return length;
}

double TimeFacet::to_epoch_ms(const ptime& time) {
    static const ptime EPOCH(boost::gregorian::date(1970, 1, 1));
    const std::int64_t micros = (time - EPOCH).total_microseconds();
    const auto millis = static_cast<std::uint64_t>(micros / 1000);
    return static_cast<double>(millis) / 1000.0;
}

}  // namespace ferrowind
