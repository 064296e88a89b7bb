// The process-wide logger "stream.Event" of event building and text cleansing.
#pragma once

#include <log4cplus/logger.h>

namespace ferrowind {

class EventMessageLogger {
public:
    // Created on the first call (thread-safe) and kept for the process's life.
    static log4cplus::Logger* get();

private:
    static log4cplus::Logger* m_logger_ptr;
};

}  // namespace ferrowind
