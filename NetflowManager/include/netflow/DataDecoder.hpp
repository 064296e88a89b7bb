// Base of the flow decoders, the queued datagram and the queue-and-thread
// machinery that every decoder runs on.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <libxml/tree.h>
#include <log4cplus/logger.h>
#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrowind {
class YajlGen;
}

// One received datagram waiting for a decoder: a private copy of its bytes.
struct FlowData {
    FlowData(std::string exporter_text, const unsigned char* bytes, std::uint32_t size);

    std::uint32_t length;
    std::shared_ptr<unsigned char[]> data;
    std::string exporter;
};
using FlowDataPtr = std::shared_ptr<FlowData>;

using EventsOutCallBack = std::function<bool(ferrowind::EventContainer)>;

// What a decoder stores under a term, so that the vocabulary's type can be
// checked against it: 32- or 64-bit unsigned numbers, text, a time, or an
// element's value, stored as the term's own type says (unsigned or text).
enum class StoredKind { uint32, uint64, text, time, element };
struct StoredTerm {
    const char* term;
    StoredKind kind;
};
// One line for each stored term the vocabulary lacks or types otherwise.
std::vector<std::string> checkStoredTerms(const ferrowind::Vocabulary& vocabulary,
                                          const std::vector<StoredTerm>& terms);

class DataDecoder {
public:
    explicit DataDecoder(log4cplus::Logger logger);
    virtual ~DataDecoder() = default;
    DataDecoder(const DataDecoder&) = delete;
    DataDecoder& operator=(const DataDecoder&) = delete;

    // Appends the events of one datagram to `events`.
    virtual bool generateEvents(const std::string& exporter, const unsigned char* data, std::uint32_t length,
                                ferrowind::EventContainer& events) = 0;
    virtual bool queueData(const std::string& exporter, const FlowDataPtr& data) = 0;
    virtual void setConfig(const ferrowind::Vocabulary&, xmlNode*) {}
    virtual void emitStats(ferrowind::YajlGen&) {}
    virtual std::uint64_t getNumberProcessedRecords() const {
        return m_processed_records.load(std::memory_order_relaxed);
    }
    virtual bool isBusy() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setEventsOutCallBack(EventsOutCallBack callback) { m_events_out = std::move(callback); }

    ferrowind::Vocabulary::TermRef getEventType() const { return m_event_type; }

protected:
    void addProcessedRecords(std::uint64_t n) { m_processed_records.fetch_add(n, std::memory_order_relaxed); }

    ferrowind::EventFactory m_event_factory;
    ferrowind::Vocabulary::TermRef m_event_type = ferrowind::Vocabulary::UNDEFINED_TERM_REF;
    EventsOutCallBack m_events_out;
    mutable log4cplus::Logger m_logger;

private:
    std::atomic<std::uint64_t> m_processed_records{0};
};

// A bounded single-producer single-consumer queue of datagrams with the
// thread that drains it. The thread sleeps while the queue is empty, with a
// pause that grows from `min_pause` to `max_pause` and starts again at
// `min_pause` as soon as a datagram has been decoded; a datagram queued
// while the thread sleeps wakes it at once.
class DecoderQueue {
public:
    using Decode = std::function<void(const FlowData&)>;

    DecoderQueue(std::uint32_t size, std::chrono::microseconds min_pause,
                 std::chrono::microseconds max_pause);
    ~DecoderQueue();

    bool push(const FlowDataPtr& data);
    // True when the queue holds `size` datagrams (always with a size of 0).
    bool isBusy();
    // Starts the thread; a thread still held is detached first.
    void start(Decode decode, log4cplus::Logger logger, std::string start_text, std::string exit_text);
    // Clears the running flag and joins the thread; datagrams still queued are
    // released undecoded.
    void stop();
    bool running() const { return m_running.load(std::memory_order_acquire); }

private:
    void run();

    std::uint32_t m_size;
    std::chrono::microseconds m_min_pause;
    std::chrono::microseconds m_max_pause;
    std::unique_ptr<boost::lockfree::spsc_queue<FlowDataPtr>> m_queue;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_sleeping{false};
    std::mutex m_wake_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
    Decode m_decode;
    log4cplus::Logger m_logger;
    std::string m_start_text;
    std::string m_exit_text;
};
