// Compact JSON straight into a reusable buffer, for the event documents that
// every stream writes per event. The text is the generator's (YajlGen with
// its defaults): no whitespace, strings escaped as yajl escapes them ("/" and
// bytes above 0x7F as they are), doubles in "%.20g" form with ".0" after a
// text of digits only. The caller keeps the structure well formed: a key
// before each member value, closes that match the opens.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace ferrowind {

class JsonWriter {
public:
    explicit JsonWriter(std::size_t capacity = INITIAL_CAPACITY) { grow(capacity); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Empties the text; the buffer stays.
    void clear() {
        m_size = 0;
        m_comma = false;
    }

    // Ends a line of documents: a newline, and the next item needs no comma.
    void newline() {
        reserve(1);
        m_data[m_size++] = '\n';
        m_comma = false;
    }
    // Back to an earlier size at the start of a line (what came after it is dropped).
    void truncate(std::size_t size) {
        if (size < m_size) m_size = size;
        m_comma = false;
    }

    void openObject() { open('{'); }
    void closeObject() { close('}'); }
    void openArray() { open('['); }
    void closeArray() { close(']'); }

    void key(const char* text, std::size_t length) {
        quoted(text, length, ':');
        m_comma = false;
    }
    void key(const char* text) { key(text, std::strlen(text)); }
    void key(const std::string& text) { key(text.data(), text.size()); }
    // A key as keyText made it (quoted, escaped, with its colon), copied a
    // block at a time: the text has BLOCK readable bytes past its length.
    void preparedKey(const char* text, std::size_t length) {
        char* out = item(length + BLOCK);
        for (std::size_t i = 0; i < length; i += BLOCK) std::memcpy(out + i, text + i, BLOCK);
        done(out + length, false);
    }
    // Members made beforehand (`"a":1,"b":"x"`, at least one) into the open object.
    void preparedMembers(const std::string& text) {
        char* out = item(text.size());
        std::memcpy(out, text.data(), text.size());
        done(out + text.size(), true);
    }
    // The text of a key for preparedKey: its length, then BLOCK bytes of padding.
    static std::string keyText(const std::string& name, std::size_t& length) {
        JsonWriter writer(name.size() * 6 + 3);
        writer.key(name);
        length = writer.size();
        return writer.str() + std::string(BLOCK, ' ');
    }

    static constexpr std::size_t BLOCK = 16;

    void string(const char* text, std::size_t length) {
        quoted(text, length, 0);
        m_comma = true;
    }
    void string(const std::string& text) { string(text.data(), text.size()); }

    template <typename T>
    void integer(T value) {
        static_assert(std::is_integral_v<T>);
        char* out = item(24);
        done(std::to_chars(out, out + 24, value).ptr, true);
    }

    // A finite double in the generator's form; not finite: the generator's
    // invalid-number error (YajlGen::YajlGenException).
    void number(double value);

    // A time as TimeFacet::to_iso_8601 writes it, as a string.
    void time(const boost::posix_time::ptime& value);
    // TimeFacet::to_epoch_ms of the time (the same double), without boost's arithmetic.
    static double epochSeconds(const boost::posix_time::ptime& value);

    const char* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }
    std::string str() const { return std::string(m_data.get(), m_size); }

    // The text a double gets, into FORMAT_DOUBLE_ROOM bytes (it takes at most
    // 29); not finite: the generator's invalid-number error.
    static std::size_t formatDouble(char* out, double value);
    static constexpr std::size_t FORMAT_DOUBLE_ROOM = 48;

private:
    static constexpr std::size_t INITIAL_CAPACITY = 4096;

    char* end() { return m_data.get() + m_size; }
    void reserve(std::size_t more) {
        if (m_capacity - m_size < more) grow(m_size + more);
    }
    void grow(std::size_t needed);
    // Room for the separator the next item needs and `more` bytes after it;
    // returns where the item goes. done() takes the end of what was written.
    // Inlined: every key and value of every document starts here.
    [[gnu::always_inline]] char* item(std::size_t more) {
        reserve(more + 1);
        char* out = end();
        *out = ',';
        return out + (m_comma ? 1 : 0);
    }
    void done(char* out, bool comma) {
        m_size = static_cast<std::size_t>(out - m_data.get());
        m_comma = comma;
    }
    void open(char c) {
        char* out = item(1);
        *out = c;
        done(out + 1, false);
    }
    void close(char c) {
        reserve(1);
        m_data[m_size++] = c;
        m_comma = true;
    }
    // The separator, the text quoted and escaped, then `tail` unless it is 0.
    void quoted(const char* text, std::size_t length, char tail);

    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    // The next key or value follows another at the same level.
    bool m_comma = false;
    // The last whole second time() wrote (-1: none) and its text: the
    // quotation mark, then "YYYY-MM-DDTHH:MM:SS"; padded for fixed-size moves.
    // Written only when the second changes (a store just before the copy
    // would hold the copy's load up).
    std::int64_t m_time_second = -1;
    char m_time_text[24] = {'"'};
};

}  // namespace ferrowind
