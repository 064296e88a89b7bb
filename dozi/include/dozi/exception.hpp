// Base of every exception thrown by dozi and by the program.
#pragma once

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <string>

namespace dozi {

// The message is built on demand: subclasses that carry data override
// update_what_msg(); an exception without a message reports its class name.
class exception : public virtual std::exception, public virtual boost::exception {
public:
    exception() = default;
    explicit exception(const std::string& msg) : m_what_msg(msg) {}
    explicit exception(const char* msg) : m_what_msg(msg ? msg : "") {}
    ~exception() noexcept override = default;

    const char* what() const noexcept override;

protected:
    virtual void update_what_msg() const;
    void set_what_msg(const char* msg = nullptr, const std::string* arg1 = nullptr,
                      const std::string* arg2 = nullptr, const std::string* arg3 = nullptr) const;

    mutable std::string m_what_msg;
};

// Demangled name of a type, as shown for exceptions without a message.
std::string demangle(const char* mangled);

// Diagnostic text of a log line: what(), then " [file:line]" when the throw
// location was recorded (DOZI_THROW_EXCEPTION), the line only when known.
std::string diagnostic_information(const std::exception& e);

}  // namespace dozi

namespace pion = dozi;

// Throws with the source location recorded for the diagnostic text.
#define DOZI_THROW_EXCEPTION(e) BOOST_THROW_EXCEPTION(e)
