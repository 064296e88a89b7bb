#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sender_test {

status_server::status_server(std::vector<int> script, std::vector<std::pair<std::string, int>> refusals)
    : m_script(std::move(script)), m_refusals(std::move(refusals)) {
    port = free_port();
    start();
}

status_server::~status_server() { stop(); }

void status_server::start() {
    // Debian's interpreter by path: a version manager's shim first in PATH costs
    // about a CPU second per start.
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(MF_SOURCE_DIR) + "/tests/senders/support/status_server.py",
                                  std::to_string(port), m_dir.file("requests.jsonl")};
    for (int s : m_script) argv.push_back(std::to_string(s));
    for (const auto& [text, status] : m_refusals)
        argv.push_back("body:" + text + "=" + std::to_string(status));
    m_script.clear();  // a restarted server answers 200
    m_process = std::make_unique<child_process>(argv, m_dir.file("server.out"));
    if (!wait_for_port(port))
        throw std::runtime_error("status server did not start: " + read_file(m_dir.file("server.out")));
}

void status_server::stop() { m_process.reset(); }

std::vector<std::string> status_server::requests() const {
    return read_complete_lines(m_dir.file("requests.jsonl"));
}

std::vector<std::string> status_server::bodies() const {
    std::vector<std::string> out;
    for (const auto& line : requests()) {
        // "body" is the last member, written by the script without escapes in our tests
        const std::string key = "\"body\": \"";
        const auto p = line.rfind(key);
        if (p == std::string::npos) continue;
        const auto e = line.rfind('"');
        out.push_back(line.substr(p + key.size(), e - p - key.size()));
    }
    return out;
}

}  // namespace sender_test
