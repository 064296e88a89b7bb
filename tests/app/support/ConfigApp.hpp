// A configuration application and event collector on loopback for the
// controller's tests: answers a stream sender's ping, vocabulary and stream
// list from what the test sets, and keeps every POST it receives.
#pragma once

#include <dozi/http/server.hpp>
#include <dozi/scheduler.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mftest {

class ConfigApp {
public:
    struct Post {
        std::string path, body;
    };

    ConfigApp();
    ~ConfigApp();

    // The ping's dateLastUpdated; a new value makes the senders reload.
    void setDate(const std::string& date);
    // The JSON array GET /streams answers.
    void setStreams(const std::string& json);
    std::vector<Post> posts() const;
    std::size_t pings() const;
    unsigned int port() const;

private:
    mutable std::mutex m_mutex;
    std::string m_date = "1";
    std::string m_streams = "[]";
    std::vector<Post> m_posts;
    std::size_t m_pings = 0;
    dozi::single_service_scheduler m_scheduler;
    std::unique_ptr<dozi::http::server> m_server;
};

// A stream list entry: an event stream of `eventType` that sends at once.
std::string eventStreamJson(const std::string& id, const std::string& eventType,
                            const std::string& fields = "");

}  // namespace mftest
