#pragma once
// The "fuzz" logger at WARN with its messages going nowhere: the messages are
// still built (so their formatting is fuzzed too) but nothing is printed.
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

inline log4cplus::Logger quietFuzzLogger() {
    static const log4cplus::Logger logger = [] {
        log4cplus::Logger l = log4cplus::Logger::getInstance("fuzz");
        l.setLogLevel(log4cplus::WARN_LOG_LEVEL);
        l.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
        return l;
    }();
    return logger;
}
