#include <ferrowind/YajlGen.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <cstring>

namespace ferrowind {

namespace {

const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

}  // namespace

YajlGen::YajlGen(bool beautify) : m_beautify(beautify) { reset(); }

YajlGen::~YajlGen() {
    if (m_gen) yajl_gen_free(m_gen);
}

void YajlGen::reset() {
    if (m_gen) {
        yajl_gen_free(m_gen);
        m_gen = nullptr;
    }
    m_gen = yajl_gen_alloc(nullptr);
    if (!m_gen) throw std::bad_alloc();
    if (m_beautify) {
        yajl_gen_config(m_gen, yajl_gen_beautify, 1);
        yajl_gen_config(m_gen, yajl_gen_indent_string, "\t");
    } else {
        yajl_gen_config(m_gen, yajl_gen_beautify, 0);
    }
}

yajl_gen_status YajlGen::mapOpen() {
    const yajl_gen_status status = yajl_gen_map_open(m_gen);
    validateStatus(status);
    return status;
}

yajl_gen_status YajlGen::mapClose() {
    const yajl_gen_status status = yajl_gen_map_close(m_gen);
    validateStatus(status);
    return status;
}

void YajlGen::jsonEmit(const char* text) {
    validateStatus(yajl_gen_string(m_gen, bytes(text), std::strlen(text)));
}

void YajlGen::jsonEmit(const std::string& key, const std::string& value) {
    validateStatus(yajl_gen_string(m_gen, bytes(key.data()), key.size()));
    validateStatus(yajl_gen_string(m_gen, bytes(value.data()), value.size()));
}

void YajlGen::jsonEmit(const std::string& key, const char* value) {
    validateStatus(yajl_gen_string(m_gen, bytes(key.data()), key.size()));
    validateStatus(yajl_gen_string(m_gen, bytes(value), std::strlen(value)));
}

void YajlGen::jsonEmit(const std::string& key, int value) { jsonEmit(key, static_cast<long long>(value)); }

void YajlGen::jsonEmit(const std::string& key, long long value) {
    validateStatus(yajl_gen_string(m_gen, bytes(key.data()), key.size()));
    validateStatus(yajl_gen_integer(m_gen, value));
}

void YajlGen::jsonEmit(const std::string& key, const boost::posix_time::ptime& value) {
    validateStatus(yajl_gen_string(m_gen, bytes(key.data()), key.size()));
    const std::string text = formatTime(value);
    validateStatus(yajl_gen_string(m_gen, bytes(text.data()), text.size()));
}

std::string YajlGen::formatTime(const boost::posix_time::ptime& value) {
    if (value.is_not_a_date_time()) return "0000-00-00T00:00:00Z";
    if (value.is_pos_infinity()) return "+infinity";
    if (value.is_neg_infinity()) return "-infinity";
    const auto date = value.date();
    const auto time = value.time_of_day();
    char text[64];
    int length = std::snprintf(text, sizeof text, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d",
                               static_cast<int>(date.year()), static_cast<int>(date.month()),
                               static_cast<int>(date.day()), static_cast<int>(time.hours()),
                               static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
    const long micros = static_cast<long>(time.total_microseconds() % 1000000);
    if (micros == 0) {
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "Z");
    } else {
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%.6ldZ", micros);
    }
    return text;
}

void YajlGen::validateStatus(int status) {
    switch (status) {
        case 0:
            return;
        case 1:
            throw YajlGenException(
                "at a point where a map key is generated, a function other than yajl_gen_string was called");
        case 2:
            throw YajlGenException("YAJL's maximum generation depth was exeeded");
        case 3:
            throw YajlGenException("a generator function (yajl_gen_XXX) was called while in an error state");
        case 4:
            throw YajlGenJsonCompleteException();
        case 5:
            throw YajlGenException("an invalid number was passed in (infinity or NaN)");
        case 6:
            throw YajlGenException("a print callback was passed in, so no internal buffer to get from");
        case 7:
            throw YajlGenException(
                "returned from yajl_gen_string() when the yajl_gen_validate_utf8 option is enabled and an "
                "invalid "
                "was passed by client code");
        default:
            throw YajlGenException("unknown status");
    }
}

}  // namespace ferrowind
