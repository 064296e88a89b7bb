// An installation for controller tests: <root>/default with the shipped
// vocabularies and a marrowfin.conf, <root>/ui. No log configuration, so the
// tests log to the console only.
#pragma once

#include "app/support/TestFiles.hpp"

#include <string>

namespace mftest {

class AgentLayout {
public:
    // `conf` is the text of default/marrowfin.conf.
    explicit AgentLayout(const std::string& conf = "port = 0\n");

    std::string root() const { return dir.path().string(); }
    std::string defaultDir() const { return (dir.path() / "default").string(); }
    std::string localConf(const std::string& text) const { return dir.write("local/marrowfin.conf", text); }

    TempDir dir;
};

// A TCP port nothing listens on right now.
unsigned int freePort();

// One HTTP/1.0 exchange with 127.0.0.1:port; the whole answer, or "" when
// the connection failed.
std::string httpExchange(unsigned int port, const std::string& request);

}  // namespace mftest
