// One "-s SERVER" argument: another marrowfin instance that receives events.
#pragma once

#include <string>

namespace ferrowind::capture {

struct StreamServerConfig {
    static constexpr int DEFAULT_PORT = 8889;

    std::string m_arg;  // the argument exactly as written
    std::string m_host = "localhost";
    int m_port = DEFAULT_PORT;
    bool m_https = false;

    // Accepts [http://|https://]HOST[:PORT] (prefix and host in any letter
    // case; the host is stored lower-cased). False when the argument is not
    // of that form; the fields are then unspecified.
    bool parse(const std::string& arg);
};

}  // namespace ferrowind::capture
