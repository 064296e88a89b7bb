// Collects the messages logged to one log4cplus logger while it lives.
#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <mutex>
#include <string>
#include <vector>

namespace mf_test {

class CapturedLog {
public:
    explicit CapturedLog(const std::string& logger_name)
        : m_logger(log4cplus::Logger::getInstance(logger_name)), m_appender(new Appender(*this)) {
        m_appender->setName("mf-test-capture");
        m_logger.addAppender(m_appender);
        m_old_level = m_logger.getLogLevel();
        m_logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    }
    ~CapturedLog() {
        m_logger.removeAppender(m_appender);
        m_logger.setLogLevel(m_old_level);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    bool contains(const std::string& text) const {
        for (const auto& m : messages()) {
            if (m.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    class Appender : public log4cplus::Appender {
    public:
        explicit Appender(CapturedLog& owner) : m_owner(owner) {}
        ~Appender() override { destructorImpl(); }
        void close() override {}

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent& event) override {
            std::lock_guard<std::mutex> lock(m_owner.m_mutex);
            m_owner.m_messages.push_back(event.getMessage());
        }

    private:
        CapturedLog& m_owner;
    };

    log4cplus::Logger m_logger;
    log4cplus::SharedAppenderPtr m_appender;
    log4cplus::LogLevel m_old_level = log4cplus::NOT_SET_LOG_LEVEL;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

}  // namespace mf_test
