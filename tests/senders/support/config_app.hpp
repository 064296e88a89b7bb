// The scripted configuration application (config_app.py) on loopback, over
// HTTP or, with a certificate, HTTPS: answers from files a test writes and
// logs every request with its headers in the order they were sent.
#pragma once

#include "peers.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sender_test {

class config_app {
public:
    struct request {
        std::string method, path, body;
        std::vector<std::pair<std::string, std::string>> headers;
        // The request line and header block as they arrived.
        std::string head;
    };

    // With cert and key, HTTPS.
    explicit config_app(const std::string& cert = {}, const std::string& key = {});
    // Path "/a/b" answers `body` with `status`.
    void set(const std::string& path, const std::string& body, int status = 200);
    void remove(const std::string& path);
    // Requests of the path are accepted and never answered.
    void silence(const std::string& path);
    std::vector<request> requests() const;
    unsigned short port = 0;

private:
    std::string base(const std::string& path) const;
    temp_dir m_dir;
    std::unique_ptr<child_process> m_process;
};

}  // namespace sender_test
