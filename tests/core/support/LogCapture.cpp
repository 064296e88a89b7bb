#include "core/support/LogCapture.hpp"

#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

namespace testsupport {

class LogCapture::Appender : public log4cplus::Appender {
public:
    ~Appender() override { destructorImpl(); }
    void close() override {}

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(log4cplus::getLogLevelManager().toString(event.getLogLevel()) + " " +
                          event.getMessage());
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

LogCapture::LogCapture(const std::string& logger_name)
    : m_logger(log4cplus::Logger::getInstance(logger_name)), m_appender(new Appender()) {
    m_old_level = m_logger.getLogLevel();
    m_logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    m_logger.addAppender(m_appender);
}

LogCapture::~LogCapture() {
    m_logger.removeAppender(m_appender);
    m_logger.setLogLevel(m_old_level);
}

std::vector<std::string> LogCapture::lines() const { return static_cast<Appender&>(*m_appender).lines(); }

bool LogCapture::contains(const std::string& text) const {
    for (const std::string& line : lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace testsupport
