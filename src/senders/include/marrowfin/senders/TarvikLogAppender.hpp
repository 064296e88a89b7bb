// Turns the agent's own log records into indexer events: an appender on the
// root logger keeps each record as one JSON text until the indexer sender
// collects them once a second.
#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace ferrowind {

class TarvikLogAppender : public log4cplus::Appender {
public:
    static constexpr const char* NAME = "TarvikLogAppender";
    // Records beyond this many wait for no one: the buffer holds at most one more.
    static constexpr std::size_t MAX_RECORDS = 1024;

    TarvikLogAppender(int mode, const std::string& host);
    ~TarvikLogAppender() override;

    void close() override {}

    // Under the lock: the waiting texts, oldest first; the buffer is emptied.
    std::vector<std::string> takeRecords();

    // Run mode 0 (input module) writes the inner object only: the output
    // element carries index, source, sourcetype, host and time there.
    static std::string makeLogEvent(const boost::posix_time::ptime& time, int mode, const std::string& host,
                                    const std::string& level, const std::string& message);

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    std::mutex m_records_mutex;
    std::vector<std::string> m_records;
    int m_run_mode;
    std::string m_host;
};

}  // namespace ferrowind
