// A yajl JSON generator that turns every failed call into an exception.
#pragma once

#include <ferrowind/Exception.hpp>

#include <yajl/yajl_gen.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include <string>

namespace ferrowind {

class YajlGen {
public:
    class YajlGenException : public Exception {
    public:
        explicit YajlGenException(const std::string& status_text)
            : Exception("YajlGen error: ", status_text) {}
    };
    class YajlGenJsonCompleteException : public Exception {
    public:
        YajlGenJsonCompleteException() : Exception("a complete JSON document has already been generated") {}
    };

    explicit YajlGen(bool beautify = false);
    ~YajlGen();
    YajlGen(const YajlGen&) = delete;
    YajlGen& operator=(const YajlGen&) = delete;

    // Starts a new document: frees the generator and makes a new one.
    void reset();

    // The yajl handle: callers use the other yajl_gen_* calls on it directly
    // (pass their status to validateStatus) and read the text with yajl_gen_get_buf.
    yajl_gen get() const { return m_gen; }

    yajl_gen_status mapOpen();
    yajl_gen_status mapClose();

    void jsonEmit(const char* text);
    void jsonEmit(const std::string& key, const std::string& value);
    void jsonEmit(const std::string& key, const char* value);
    void jsonEmit(const std::string& key, int value);
    void jsonEmit(const std::string& key, long long value);
    // ISO 8601 text "YYYY-MM-DDTHH:MM:SS[.ffffff]Z" of the time as held.
    void jsonEmit(const std::string& key, const boost::posix_time::ptime& value);

    // Returns on success; otherwise throws with yajl's status text. Takes an
    // int so that a value outside the enumeration is reported, not undefined.
    static void validateStatus(int status);

    // The text jsonEmit writes for a time (exposed for writers of other forms).
    static std::string formatTime(const boost::posix_time::ptime& value);

private:
    yajl_gen m_gen = nullptr;
    bool m_beautify = false;
};

}  // namespace ferrowind
