// The agent's log records as JSON texts for the indexer senders.
#include <marrowfin/senders/TarvikLogAppender.hpp>

#include <marrowfin/senders/StreamSender.hpp>

#include <ferrowind/YajlGen.hpp>

#include <log4cplus/loglevel.h>
#include <yajl/yajl_gen.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>

namespace ferrowind {

TarvikLogAppender::TarvikLogAppender(int mode, const std::string& host) : m_run_mode(mode), m_host(host) {
    setName(LOG4CPLUS_TEXT(NAME));
}

TarvikLogAppender::~TarvikLogAppender() { destructorImpl(); }

std::vector<std::string> TarvikLogAppender::takeRecords() {
    std::vector<std::string> out;
    std::lock_guard lock(m_records_mutex);
    out.swap(m_records);
    return out;
}

void TarvikLogAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(event.getTimestamp().time_since_epoch());
    const boost::posix_time::ptime time = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
                                          boost::posix_time::microseconds(sinceEpoch.count());
    const std::string level = log4cplus::getLogLevelManager().toString(event.getLogLevel());
    std::string text = makeLogEvent(time, m_run_mode, m_host, level, event.getMessage());
    std::lock_guard lock(m_records_mutex);
    if (m_records.size() <= MAX_RECORDS) m_records.push_back(std::move(text));
}

std::string TarvikLogAppender::makeLogEvent(const boost::posix_time::ptime& time, int mode,
                                            const std::string& host, const std::string& level,
                                            const std::string& message) {
    YajlGen gen;
    // Run mode 0 is the input module.
    const bool envelope = mode != 0;
    if (envelope) {
        YajlGen::validateStatus(gen.mapOpen());
        gen.jsonEmit("index", "_internal");
        gen.jsonEmit("source", "stream");
        gen.jsonEmit("sourcetype", "stream:log");
        if (!host.empty()) gen.jsonEmit("host", host);
        const auto epoch = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
        const long long millis = (time - epoch).total_milliseconds();
        gen.jsonEmit("time");
        YajlGen::validateStatus(yajl_gen_double(gen.get(), static_cast<double>(millis) / 1000.0));
        gen.jsonEmit("event");
    }
    YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit("timestamp", time);
    gen.jsonEmit(StreamSender::RUN_MODE, static_cast<int>(mode));
    gen.jsonEmit("level", level);
    gen.jsonEmit("message", message);
    YajlGen::validateStatus(gen.mapClose());
    if (envelope) YajlGen::validateStatus(gen.mapClose());
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace ferrowind
