#include <ferrowind/EventMessageLogger.hpp>

#include <mutex>

namespace ferrowind {

log4cplus::Logger* EventMessageLogger::m_logger_ptr = nullptr;

log4cplus::Logger* EventMessageLogger::get() {
    static std::once_flag once;
    std::call_once(
        once, [] { m_logger_ptr = new log4cplus::Logger(log4cplus::Logger::getInstance("stream.Event")); });
    return m_logger_ptr;
}

}  // namespace ferrowind
