// Base of the program's own exceptions.
#pragma once

#include <dozi/exception.hpp>

#include <string>

namespace ferrowind {

// Subclasses pass a fixed prefix ("File open failed: ") and a detail; the
// message is the two joined with no separator.
class Exception : public dozi::exception {
public:
    Exception() = default;
    Exception(const char* prefix, const std::string& detail)
        : dozi::exception(std::string(prefix) + detail) {}
    explicit Exception(const std::string& message) : dozi::exception(message) {}
    explicit Exception(const char* message) : dozi::exception(message) {}
    ~Exception() noexcept override = default;
};

}  // namespace ferrowind
