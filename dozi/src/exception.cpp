#include <dozi/exception.hpp>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace dozi {

std::string demangle(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                std::free);
    return (status == 0 && name) ? std::string(name.get()) : std::string(mangled);
}

const char* exception::what() const noexcept {
    try {
        if (m_what_msg.empty()) update_what_msg();
        if (m_what_msg.empty()) set_what_msg();
    } catch (...) {
        return "dozi::exception";
    }
    return m_what_msg.c_str();
}

std::string diagnostic_information(const std::exception& e) {
    std::string text = e.what();
    if (const auto* located = dynamic_cast<const boost::exception*>(&e)) {
        const char* const* file = boost::get_error_info<boost::throw_file>(*located);
        const int* line = boost::get_error_info<boost::throw_line>(*located);
        if (file && *file) {
            text += " [";
            text += *file;
            if (line) text += ":" + std::to_string(*line);
            text += "]";
        }
    }
    return text;
}

void exception::update_what_msg() const { set_what_msg(); }

void exception::set_what_msg(const char* msg, const std::string* arg1, const std::string* arg2,
                             const std::string* arg3) const {
    std::string text = msg ? std::string(msg) : demangle(typeid(*this).name());
    for (const std::string* arg : {arg1, arg2, arg3}) {
        if (arg) {
            text += ' ';
            text += *arg;
        }
    }
    m_what_msg = std::move(text);
}

}  // namespace dozi
