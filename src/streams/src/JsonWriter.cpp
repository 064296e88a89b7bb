#include <marrowfin/streams/JsonWriter.hpp>

#include <ferrowind/TimeFacet.hpp>
#include <ferrowind/YajlGen.hpp>

#include <array>
#include <cmath>
#include <cstdint>

namespace ferrowind {

namespace {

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

// Whether one of the eight bytes needs an escape: below 0x20, a quotation
// mark or a backslash (exact for the word as a whole).
bool jsonEscapeInWord(const unsigned char* bytes) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    const std::uint64_t quote = word ^ (ONES * '"');
    const std::uint64_t backslash = word ^ (ONES * '\\');
    const std::uint64_t found = ((word - ONES * 0x20) | (quote - ONES) | (backslash - ONES)) & ~word & HIGHS;
    return found != 0;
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
    char text[20];
    std::uint64_t high = static_cast<std::uint64_t>(digits / 10'000'000'000ULL);
    std::uint64_t low =
        static_cast<std::uint64_t>(digits - static_cast<JsonUInt128>(high) * 10'000'000'000ULL);
    for (int i = 19; i >= 10; --i, low /= 10) text[i] = static_cast<char>('0' + low % 10);
    for (int i = 9; i >= 0; --i, high /= 10) text[i] = static_cast<char>('0' + high % 10);
    int last = 19;
    while (text[last] == '0') --last;

    char* p = out;
    if (bits >> 63) *p++ = '-';
    if (x >= 0) {
        std::memcpy(p, text, static_cast<std::size_t>(x) + 1);
        p += x + 1;
        if (last > x) {
            *p++ = '.';
            std::memcpy(p, text + x + 1, static_cast<std::size_t>(last - x));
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
        std::memcpy(p, text, static_cast<std::size_t>(last) + 1);
        p += last + 1;
    }
    length = static_cast<std::size_t>(p - out);
    return true;
}

void jsonDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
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

void JsonWriter::quoted(const char* text, std::size_t length) {
    static const char HEX[] = "0123456789ABCDEF";
    // Room for the text as it is and both quotes; each escape asks for more.
    reserve(length + 2);
    m_data[m_size++] = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const stop = p + length;
    for (;;) {
        const unsigned char* const run = p;
        while (stop - p >= 8 && !jsonEscapeInWord(p)) p += 8;
        while (p != stop && JSON_ESCAPES[*p] == 0) ++p;
        const auto plain = static_cast<std::size_t>(p - run);
        if (plain != 0) std::memcpy(end(), run, plain);
        m_size += plain;
        if (p == stop) break;
        reserve(6 + static_cast<std::size_t>(stop - p));
        const char letter = JSON_ESCAPES[*p];
        m_data[m_size++] = '\\';
        m_data[m_size++] = letter;
        if (letter == 'u') {
            m_data[m_size++] = '0';
            m_data[m_size++] = '0';
            m_data[m_size++] = HEX[*p >> 4];
            m_data[m_size++] = HEX[*p & 0x0f];
        }
        ++p;
    }
    m_data[m_size++] = '"';
}

std::size_t JsonWriter::formatDouble(char* out, double value) {
    if (!std::isfinite(value)) YajlGen::validateStatus(yajl_gen_invalid_number);
    std::size_t exact_length = 0;
    if (jsonDoubleExactly(value, out, exact_length)) return exact_length;
    // "%.20g" needs at most 27 bytes ("-1.2345678901234567890e-308").
    const auto result = std::to_chars(out, out + 30, value, std::chars_format::general, 20);
    auto length = static_cast<std::size_t>(result.ptr - out);
    if (std::strspn(out, "0123456789-") >= length) {
        out[length++] = '.';
        out[length++] = '0';
    }
    return length;
}

void JsonWriter::number(double value) {
    char text[32];
    const std::size_t length = formatDouble(text, value);
    separate();
    reserve(length);
    std::memcpy(end(), text, length);
    m_size += length;
    m_comma = true;
}

void JsonWriter::time(const boost::posix_time::ptime& value) {
    char text[34];
    std::size_t length = 1;
    text[0] = '"';
    if (value.is_special()) {
        length += static_cast<std::size_t>(TimeFacet::to_iso_8601(text + 1, value));
    } else {
        // The text of TimeFacet::to_iso_8601, from the microseconds since
        // 1970 (days to a civil date as in the proleptic Gregorian calendar).
        static const boost::posix_time::ptime EPOCH(boost::gregorian::date(1970, 1, 1));
        constexpr std::int64_t DAY_US = 86'400'000'000LL;
        const std::int64_t micros = (value - EPOCH).total_microseconds();
        std::int64_t days = micros / DAY_US;
        std::int64_t of_day = micros % DAY_US;
        if (of_day < 0) {
            of_day += DAY_US;
            --days;
        }
        days += 719'468;
        const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
        const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
        const unsigned year_of_era =
            (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
        const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
        const unsigned shifted_month = (5 * day_of_year + 2) / 153;
        const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
        const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
        const auto year = static_cast<unsigned>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
        const auto seconds = static_cast<unsigned>(of_day / 1'000'000);
        const auto fraction = static_cast<unsigned>(of_day % 1'000'000);
        char* out = text + 1;
        jsonDigits(out, year, 4);
        out[4] = '-';
        jsonDigits(out + 5, month, 2);
        out[7] = '-';
        jsonDigits(out + 8, day, 2);
        out[10] = 'T';
        jsonDigits(out + 11, seconds / 3600, 2);
        out[13] = ':';
        jsonDigits(out + 14, seconds / 60 % 60, 2);
        out[16] = ':';
        jsonDigits(out + 17, seconds % 60, 2);
        length += 19;
        if (fraction > 0) {
            text[length++] = '.';
            jsonDigits(text + length, fraction, 6);
            length += 6;
        }
        text[length++] = 'Z';
    }
    text[length++] = '"';
    separate();
    reserve(length);
    std::memcpy(end(), text, length);
    m_size += length;
    m_comma = true;
}

}  // namespace ferrowind
