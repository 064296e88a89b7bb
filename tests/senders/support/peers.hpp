// Real peers of the sender tests: the shared loopback peers of the HTTP client
// tests (nginx, tinyproxy, silent servers, temporary folders, child processes),
// the shared log capture, and the scripted status server.
#pragma once

#include "dozi/support/client_peers.hpp"
#include "dozi/support/log_capture.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sender_test {

using namespace client_test;
using namespace dozi_test;

// The scripted status server (status_server.py) on loopback: answers POSTs
// with the statuses of its script in turn (then 200), over keep-alive, and
// appends every request as a JSON line (method, path, headers, body) to its
// log. A request whose body holds the text of a refusal is always answered
// with its status. stop() and start() keep the port, so a test can take the
// collector away and bring it back.
class status_server {
public:
    explicit status_server(std::vector<int> script = {},
                           std::vector<std::pair<std::string, int>> refusals = {});
    ~status_server();
    void start();
    void stop();
    unsigned short port = 0;
    // The bodies received, in order.
    std::vector<std::string> bodies() const;
    // The requests received (raw JSON lines).
    std::vector<std::string> requests() const;

private:
    temp_dir m_dir;
    std::vector<int> m_script;
    std::vector<std::pair<std::string, int>> m_refusals;
    std::unique_ptr<child_process> m_process;
};

}  // namespace sender_test
