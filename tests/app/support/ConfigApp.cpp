#include "app/support/ConfigApp.hpp"

#include <dozi/http/response_writer.hpp>

namespace mftest {

ConfigApp::ConfigApp() {
    m_scheduler.set_num_threads(2);
    m_server = std::make_unique<dozi::http::server>(
        m_scheduler, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    m_server->add_resource(
        "", [this](const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn) {
            std::string body;
            {
                std::lock_guard lock(m_mutex);
                const std::string& path = request->get_resource();
                if (request->get_method() == "POST") {
                    m_posts.push_back({path, std::string(request->get_content_view())});
                } else if (path == "/ping") {
                    ++m_pings;
                    body = R"({"dateLastUpdated": ")" + m_date + R"(", "protocol": 2})";
                } else if (path == "/streams") {
                    body = m_streams;
                }
            }
            auto writer = dozi::http::response_writer::create(conn, *request);
            writer->get_response().add_header("Content-Type", "application/json");
            writer->write(body);
            writer->send();
        });
    m_server->start();
}

ConfigApp::~ConfigApp() {
    m_server->stop(true);
    m_scheduler.shutdown();
}

void ConfigApp::setDate(const std::string& date) {
    std::lock_guard lock(m_mutex);
    m_date = date;
}

void ConfigApp::setStreams(const std::string& json) {
    std::lock_guard lock(m_mutex);
    m_streams = json;
}

std::vector<ConfigApp::Post> ConfigApp::posts() const {
    std::lock_guard lock(m_mutex);
    return m_posts;
}

std::size_t ConfigApp::pings() const {
    std::lock_guard lock(m_mutex);
    return m_pings;
}

unsigned int ConfigApp::port() const { return m_server->get_port(); }

std::string eventStreamJson(const std::string& id, const std::string& eventType, const std::string& fields) {
    return R"({"id": ")" + id + R"(", "streamType": "event", "extras": {"eventType": ")" + eventType +
           R"(", "max": 1, "interval": 1}, "fields": [)" + fields + "]}";
}

}  // namespace mftest
