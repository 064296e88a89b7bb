#include <marrowfin/StreamServerConfig.hpp>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <charconv>

namespace ferrowind::capture {

bool StreamServerConfig::parse(const std::string& arg) {
    std::string rest = boost::algorithm::to_lower_copy(arg);
    m_https = false;
    if (boost::algorithm::starts_with(rest, "https://")) {
        m_https = true;
        rest.erase(0, 8);
    } else if (boost::algorithm::starts_with(rest, "http://")) {
        rest.erase(0, 7);
    }
    const auto colon = rest.find(':');
    if (colon == std::string::npos) {
        m_host = rest;
        m_port = DEFAULT_PORT;
    } else {
        m_host = rest.substr(0, colon);
        // Digits only: a sign, a blank or a value beyond the TCP port range
        // would otherwise become some other port.
        const std::string port = rest.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
            return false;
        m_port = static_cast<int>(value);
    }
    if (m_host.empty()) return false;
    m_arg = arg;
    return true;
}

}  // namespace ferrowind::capture
