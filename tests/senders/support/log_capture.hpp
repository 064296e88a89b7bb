// Collects what is logged on one log4cplus logger while it lives.
#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sender_test {

class capture_appender : public log4cplus::Appender {
public:
    capture_appender() { setName("capture"); }
    ~capture_appender() override { destructorImpl(); }
    void close() override {}
    std::vector<std::pair<int, std::string>> records() {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    bool contains(int level, const std::string& text) { return count(level, text) > 0; }
    std::size_t count(int level, const std::string& text) {
        std::size_t n = 0;
        for (const auto& [l, msg] : records())
            if (l == level && msg.find(text) != std::string::npos) ++n;
        return n;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard lock(m_mutex);
        m_records.emplace_back(event.getLogLevel(), event.getMessage());
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_records;
};

class log_capture {
public:
    explicit log_capture(const std::string& logger_name, int level = log4cplus::DEBUG_LOG_LEVEL)
        : m_logger(log4cplus::Logger::getInstance(logger_name)), m_appender(new capture_appender) {
        m_logger.addAppender(m_appender);
        m_logger.setLogLevel(level);
    }
    ~log_capture() { m_logger.removeAppender(m_appender); }
    bool contains(int level, const std::string& text) {
        return static_cast<capture_appender*>(m_appender.get())->contains(level, text);
    }
    std::size_t count(int level, const std::string& text) {
        return static_cast<capture_appender*>(m_appender.get())->count(level, text);
    }

private:
    log4cplus::Logger m_logger;
    log4cplus::SharedAppenderPtr m_appender;
};

}  // namespace sender_test
