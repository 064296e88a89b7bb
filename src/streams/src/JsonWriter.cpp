#include <marrowfin/streams/JsonWriter.hpp>

#include <ferrowind/TimeFacet.hpp>
#include <ferrowind/YajlGen.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ferrowind {

namespace {

constexpr std::size_t JSON_BLOCK = JsonWriter::BLOCK;

// Per byte: 0 when written as it is, else the letter after the backslash
// ('u' for the \u00XX form).
constexpr std::array<char, 256> JSON_ESCAPES = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

// Fixed-size moves for fewer than 16 bytes (a call to memcpy costs more).
inline void jsonCopyShort(char* out, const char* bytes, std::size_t length) {
    if (length >= 8) {
        std::memcpy(out, bytes, 8);
        std::memcpy(out + length - 8, bytes + length - 8, 8);
    } else if (length >= 4) {
        std::memcpy(out, bytes, 4);
        std::memcpy(out + length - 4, bytes + length - 4, 4);
    } else if (length > 0) {
        out[0] = bytes[0];
        out[length / 2] = bytes[length / 2];
        out[length - 1] = bytes[length - 1];
    }
}

// Copies the block of `length` bytes (at most JSON_BLOCK; JSON_BLOCK bytes
// of room at `out`) and returns how many of them lead up to the first byte
// that needs an escape: below 0x20, a quotation mark or a backslash.
#if defined(__SSE2__)
// The lanes of the block that hold a byte needing an escape, as bits.
inline unsigned jsonEscapeLanes(__m128i block) {
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
    const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

std::size_t jsonPlainPrefix(const char* bytes, std::size_t length, char* out) {
#if defined(__SSE2__)
    if (length == JSON_BLOCK) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
        const unsigned found = jsonEscapeLanes(block);
        return found == 0 ? length : static_cast<std::size_t>(__builtin_ctz(found));
    }
    // A short text is checked from two overlapping words put together in a
    // register: a block stored in pieces and loaded whole would wait for
    // the stores. The second word's lanes repeat bytes the first one saw,
    // so its first hit is the text's first beyond them.
    jsonCopyShort(out, bytes, length);
    if (length >= 8) {
        long long low, high;
        std::memcpy(&low, bytes, 8);
        std::memcpy(&high, bytes + length - 8, 8);
        const unsigned found = jsonEscapeLanes(_mm_set_epi64x(high, low));
        if (found == 0) return length;
        const auto first = static_cast<std::size_t>(__builtin_ctz(found));
        return first < 8 ? first : length - 16 + first;
    }
    if (length >= 4) {
        int low, high;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + length - 4, 4);
        // The other lanes hold a byte that needs no escape.
        const unsigned found = jsonEscapeLanes(_mm_set_epi32(0x61616161, 0x61616161, high, low));
        if (found == 0) return length;
        const auto first = static_cast<std::size_t>(__builtin_ctz(found));
        return first < 4 ? first : length - 8 + first;
    }
    for (std::size_t i = 0; i < length; ++i)
        if (JSON_ESCAPES[static_cast<unsigned char>(bytes[i])] != 0) return i;
    return length;
#else
    std::size_t i = 0;
    while (i < length && JSON_ESCAPES[static_cast<unsigned char>(bytes[i])] == 0) ++i;
    std::memcpy(out, bytes, i);
    return i;
#endif
}

// The count a time holds: its day number times the microseconds of a day,
// plus the microseconds of the day. Reading it spares boost's conversions.
struct JsonTimeTicks : boost::posix_time::ptime {
    static_assert(boost::posix_time::time_duration::ticks_per_second() == 1'000'000);
    // False for the special values (not-a-date-time, the infinities).
    static bool of(const boost::posix_time::ptime& time, std::int64_t& ticks) {
        const auto& rep = time.*&JsonTimeTicks::time_;
        if (rep.is_special()) return false;
        ticks = rep.time_count();
        return true;
    }
};

// The ten decimal digits of a value below 10^10, two at a time.
constexpr char JSON_DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two digits of a value below 100.
void jsonPair(char* out, unsigned value) { std::memcpy(out, JSON_DIGIT_PAIRS + 2 * value, 2); }

void jsonTenDigits(char* out, std::uint64_t value) {
    static constexpr const char* PAIRS = JSON_DIGIT_PAIRS;
    auto part = static_cast<std::uint32_t>(value % 100'000);
    auto rest = static_cast<std::uint32_t>(value / 100'000);
    for (int i = 8; i >= 5; i -= 2) {
        std::memcpy(out + i, PAIRS + 2 * (part % 100), 2);
        part /= 100;
    }
    out[5] = static_cast<char>('0' + part);
    for (int i = 3; i >= 0; i -= 2) {
        std::memcpy(out + i, PAIRS + 2 * (rest % 100), 2);
        rest /= 100;
    }
    out[0] = static_cast<char>('0' + rest);
}

__extension__ typedef unsigned __int128 JsonUInt128;

constexpr std::array<JsonUInt128, 23> JSON_POWERS_OF_TEN = [] {
    std::array<JsonUInt128, 23> table{};
    JsonUInt128 power = 1;
    for (auto& entry : table) {
        entry = power;
        power *= 10;
    }
    return table;
}();

// "%.20g" of a double from 1e-3 up to below 1e20, worked out exactly in
// 128-bit integers (printf's digits: the exact binary value rounded to 20
// significant digits, ties to even). False for the other values.
bool jsonDoubleExactly(double value, char* out, std::size_t& length) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased == 0 || biased == 0x7ff) return false;
    const std::uint64_t mantissa = (bits & ((std::uint64_t(1) << 52) - 1)) | (std::uint64_t(1) << 52);
    // value = mantissa * 2^exponent, and 10^x <= |value| < 10^(x + 2).
    const int exponent = biased - 1075;
    int x = ((exponent + 52) * 78913) >> 18;
    JsonUInt128 digits = 0;
    bool exact = true;
    int shift = 0;
    JsonUInt128 scaled = 0;
    for (;;) {
        if (x < -3 || x > 19) return false;
        // The value times 10^(19 - x): 20 digits before the binary point.
        scaled = static_cast<JsonUInt128>(mantissa) * JSON_POWERS_OF_TEN[static_cast<std::size_t>(19 - x)];
        if (exponent >= 0) {
            digits = scaled << exponent;
        } else {
            shift = -exponent;
            digits = scaled >> shift;
            exact = false;
        }
        if (digits < JSON_POWERS_OF_TEN[20]) break;
        ++x;
    }
    if (!exact) {
        const JsonUInt128 rest = scaled - (digits << shift);
        const JsonUInt128 half = JsonUInt128(1) << (shift - 1);
        if (rest > half || (rest == half && (digits & 1) != 0)) ++digits;
        if (digits == JSON_POWERS_OF_TEN[20]) {
            digits = JSON_POWERS_OF_TEN[19];
            if (++x > 19) return false;
        }
    }
    // Two halves of ten digits; 10^10 = 2^10 * 9765625 keeps the division in 64 bits.
    char text[40] = {};  // 20 digits, then room for the fixed-size copies below
    const std::uint64_t high = static_cast<std::uint64_t>(digits >> 10) / 9'765'625;
    const auto low = static_cast<std::uint64_t>(digits - static_cast<JsonUInt128>(high) * 10'000'000'000ULL);
    jsonTenDigits(text, high);
    jsonTenDigits(text + 10, low);
    int last = 19;
    while (text[last] == '0') --last;

    char* p = out;
    if (bits >> 63) *p++ = '-';
    // Digits are copied 20 at a time; the position moves by those that count.
    if (x >= 0) {
        std::memcpy(p, text, 20);
        p += x + 1;
        if (last > x) {
            *p++ = '.';
            std::memcpy(p, text + x + 1, 20);
            p += last - x;
        } else {
            // Digits only: the generator adds ".0".
            *p++ = '.';
            *p++ = '0';
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = -1; i > x; --i) *p++ = '0';
        std::memcpy(p, text, 20);
        p += last + 1;
    }
    length = static_cast<std::size_t>(p - out);
    return true;
}

}  // namespace

void JsonWriter::grow(std::size_t needed) {
    std::size_t capacity = m_capacity == 0 ? needed : m_capacity;
    while (capacity < needed) capacity *= 2;
    std::unique_ptr<char[]> data(new char[capacity]);
    if (m_size != 0) std::memcpy(data.get(), m_data.get(), m_size);
    m_data = std::move(data);
    m_capacity = capacity;
}

void JsonWriter::quoted(const char* text, std::size_t length, char tail) {
    static const char HEX[] = "0123456789ABCDEF";
    // Room for the text as it is, both quotes, the tail and one block of
    // slack for the block-wide copy; each escape asks for more.
    char* out = item(length + 3 + JSON_BLOCK);
    *out = '"';
    done(out + 1, m_comma);
    const char* p = text;
    const char* const stop = text + length;
    for (;;) {
        // Plain bytes go over a block at a time, copied before they are
        // checked: what follows the first escape is overwritten.
        for (;;) {
            const auto left = static_cast<std::size_t>(stop - p);
            const std::size_t clean = jsonPlainPrefix(p, left < JSON_BLOCK ? left : JSON_BLOCK, end());
            p += clean;
            m_size += clean;
            if (clean < JSON_BLOCK || p == stop) break;
        }
        if (p == stop) break;
        reserve(6 + static_cast<std::size_t>(stop - p) + 2 + JSON_BLOCK);
        const auto byte = static_cast<unsigned char>(*p);
        const char letter = JSON_ESCAPES[byte];
        m_data[m_size++] = '\\';
        m_data[m_size++] = letter;
        if (letter == 'u') {
            m_data[m_size++] = '0';
            m_data[m_size++] = '0';
            m_data[m_size++] = HEX[byte >> 4];
            m_data[m_size++] = HEX[byte & 0x0f];
        }
        ++p;
    }
    m_data[m_size++] = '"';
    if (tail != 0) m_data[m_size++] = tail;
}

std::size_t JsonWriter::formatDouble(char* out, double value) {
    if (!std::isfinite(value)) YajlGen::validateStatus(yajl_gen_invalid_number);
    std::size_t exact_length = 0;
    if (jsonDoubleExactly(value, out, exact_length)) return exact_length;
    // "%.20g" needs at most 27 bytes ("-1.2345678901234567890e-308").
    const auto result = std::to_chars(out, out + 30, value, std::chars_format::general, 20);
    auto length = static_cast<std::size_t>(result.ptr - out);
    // A text of digits and minus signs only gets ".0" (the text is not NUL-terminated).
    if (std::all_of(out, out + length, [](char c) { return (c >= '0' && c <= '9') || c == '-'; })) {
        out[length++] = '.';
        out[length++] = '0';
    }
    return length;
}

void JsonWriter::number(double value) {
    char* out = item(FORMAT_DOUBLE_ROOM);
    done(out + formatDouble(out, value), true);
}

double JsonWriter::epochSeconds(const boost::posix_time::ptime& value) {
    constexpr std::int64_t EPOCH_TICKS = 2'440'588LL * 86'400'000'000LL;  // 1970-01-01
    std::int64_t ticks = 0;
    if (!JsonTimeTicks::of(value, ticks)) return TimeFacet::to_epoch_ms(value);
    // Wide enough for any count: times far from the epoch do not overflow.
    const auto millis = static_cast<std::uint64_t>(
        static_cast<std::int64_t>((static_cast<__int128>(ticks) - EPOCH_TICKS) / 1000));
    return static_cast<double>(millis) / 1000.0;
}

namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month, day;
};

// The date of the proleptic Gregorian calendar of a day counted from
// 1970-01-01, by whole eras of 400 years.
CivilDate civilDate(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr std::int64_t EPOCH_DAY_NUMBER = 2'440'588;  // 1970-01-01

// The text of TimeFacet::to_iso_8601 for a whole second (seconds since the
// day numbers' start), into 19 bytes: "YYYY-MM-DDTHH:MM:SS". False for years
// beyond four digits.
bool jsonCivilSecond(char* out, std::int64_t second) {
    const CivilDate date = civilDate(second / 86'400 - EPOCH_DAY_NUMBER);
    const auto of_day = static_cast<unsigned>(second % 86'400);
    if (date.year < 0 || date.year > 9999) return false;
    jsonPair(out, static_cast<unsigned>(date.year / 100));
    jsonPair(out + 2, static_cast<unsigned>(date.year % 100));
    out[4] = '-';
    jsonPair(out + 5, date.month);
    out[7] = '-';
    jsonPair(out + 8, date.day);
    out[10] = 'T';
    jsonPair(out + 11, of_day / 3600);
    out[13] = ':';
    jsonPair(out + 14, of_day / 60 % 60);
    out[16] = ':';
    jsonPair(out + 17, of_day % 60);
    return true;
}

}  // namespace

void JsonWriter::time(const boost::posix_time::ptime& value) {
    std::int64_t ticks = 0;
    const bool counted = JsonTimeTicks::of(value, ticks);
    if (counted && ticks >= 0) {
        // An event's times mostly fall in the second of the one before:
        // its date and clock text is kept and only the fraction written.
        const std::int64_t second = ticks / 1'000'000;
        const auto fraction = static_cast<unsigned>(ticks % 1'000'000);
        if (second == m_time_second || jsonCivilSecond(m_time_text + 1, second)) {
            m_time_second = second;
            // Room for the whole text, written in fixed-size moves; only
            // the bytes up to `at` count.
            char* const out = item(sizeof m_time_text + 16);
            std::memcpy(out, m_time_text, sizeof m_time_text);
            char* at = out + 20;
            if (fraction > 0) {
                at[0] = '.';
                jsonPair(at + 1, fraction / 10'000);
                jsonPair(at + 3, fraction / 100 % 100);
                jsonPair(at + 5, fraction % 100);
                at += 7;
            }
            at[0] = 'Z';
            at[1] = '"';
            done(at + 2, true);
            return;
        }
    }
    char text[48] = {};
    std::size_t length = 1;
    text[0] = '"';
    if (!counted) {
        length += static_cast<std::size_t>(TimeFacet::to_iso_8601(text + 1, value));
        text[length++] = '"';
        char* out = item(sizeof text);
        std::memcpy(out, text, sizeof text);
        done(out + length, true);
        return;
    }
    // Years beyond four digits (times made by arithmetic, not by the
    // calendar): printf's form, never the digit table.
    constexpr std::int64_t DAY_US = 86'400'000'000LL;
    const CivilDate date = civilDate(ticks / DAY_US - EPOCH_DAY_NUMBER);
    const std::int64_t of_day = ticks % DAY_US;
    const auto seconds = static_cast<unsigned>(of_day / 1'000'000);
    const auto fraction = static_cast<unsigned>(of_day % 1'000'000);
    length += static_cast<std::size_t>(std::snprintf(
        text + 1, sizeof text - 3, "%.4lld-%.2u-%.2uT%.2u:%.2u:%.2u", static_cast<long long>(date.year),
        date.month, date.day, seconds / 3600, seconds / 60 % 60, seconds % 60));
    if (fraction > 0)
        length +=
            static_cast<std::size_t>(std::snprintf(text + length, sizeof text - length, ".%.6u", fraction));
    text[length++] = 'Z';
    text[length++] = '"';
    char* out = item(sizeof text);
    std::memcpy(out, text, sizeof text);
    done(out + length, true);
}

}  // namespace ferrowind
