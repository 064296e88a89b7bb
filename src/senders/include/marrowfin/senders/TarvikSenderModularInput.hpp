// The input module's sender: configured from the document the indexer writes
// on standard input, it writes every event as an XML element on standard
// output. Producers only queue; a 250 ms timer writes the queue in batches.
#pragma once

#include <marrowfin/senders/TarvikSender.hpp>

#include <boost/asio/deadline_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ferrowind {

// A singly linked queue guarded by a spin flag held for a few pointer moves.
template <class Node>
class OverflowQueue {
public:
    virtual ~OverflowQueue() { clear(); }

    // False (the node is not taken) when the queue already holds the maximum.
    bool push(Node* node) {
        lock();
        if (m_max_size != 0 && m_count + 1 > m_max_size) {
            unlock();
            return false;
        }
        if (m_tail)
            m_tail->next = node;
        else
            m_head = node;
        m_tail = node;
        ++m_count;
        if (m_ceiling < m_count) m_ceiling = m_count;
        unlock();
        return true;
    }
    // The whole list, oldest first; the queue is empty after.
    Node* detach() {
        lock();
        Node* head = m_head;
        m_head = m_tail = nullptr;
        m_count = 0;
        unlock();
        return head;
    }
    std::uint64_t takeCeiling() {
        lock();
        const std::uint64_t ceiling = m_ceiling;
        m_ceiling = 0;
        unlock();
        return ceiling;
    }
    std::uint64_t size() {
        lock();
        const std::uint64_t count = m_count;
        unlock();
        return count;
    }
    void setMaxSize(std::uint64_t max) { m_max_size = max; }
    std::uint64_t getMaxSize() const { return m_max_size; }
    void clear() {
        for (Node* n = detach(); n != nullptr;) {
            Node* next = n->next;
            delete n;
            n = next;
        }
    }

private:
    void lock() {
        while (m_lock.exchange(0, std::memory_order_acquire) == 0) {
        }
    }
    void unlock() { m_lock.store(1, std::memory_order_release); }

    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    std::uint64_t m_ceiling = 0;
    std::uint64_t m_count = 0;
    std::uint64_t m_max_size = 10000;
    std::atomic<std::int32_t> m_lock{1};
};

class TarvikSenderModularInput : public TarvikSender {
public:
    struct EventOutputNode {
        EventOutputNode* next = nullptr;
        std::string source;
        std::string sourcetype;
        std::string index;
        std::string data;  // already escaped
        boost::posix_time::ptime time;
    };

    static constexpr std::uint64_t DEFAULT_MAX_EVENT_QUEUE_SIZE = 10000;
    static constexpr std::size_t MAX_EVENT_SIZE = 67108864;
    static constexpr const char* EVENT_OPEN_TAG = "<event stanza=\"marrowfin://marrowfin\">";

    TarvikSenderModularInput(int mode, bool localConfig);
    ~TarvikSenderModularInput() override;

    void parseModularInputConfig(const std::string& document, std::map<std::string, std::string>& params);

    void setConfig(const Vocabulary& vocabulary, xmlNode* config) override;
    void initSender() override {}
    void start() override;
    void releaseSender() override {}
    void stop() override;
    void updateStreams(StreamCollection& streams) override;
    void sendStreamData(Stream& stream, SerializedEvents events, std::size_t count) override;
    std::uint64_t sendStatsData(const boost::posix_time::ptime& now) override;
    std::uint64_t sendLogData(const boost::posix_time::ptime& now,
                              const std::vector<std::string>& records) override;

    std::uint64_t sendInternalData(const std::string& name, const std::string& data,
                                   const boost::posix_time::ptime& time);
    std::uint64_t sendDataStandardOut(const std::string& source, const std::string& sourcetype,
                                      const std::string& index, std::string_view data,
                                      const boost::posix_time::ptime& time, bool statsOnly);
    void flushOutputBuffer(const boost::system::error_code& ec);
    std::uint64_t writeXMLEvent(const EventOutputNode& node);

    // Reading files: a full queue is written out by the producer, which waits
    // for standard output, rather than refusing the event.
    void setFileInput(bool value) { m_file_input = value; }
    // Standard output unless a test gives another stream.
    void setOutputStream(std::ostream& out) { m_out = &out; }
    std::uint64_t getMaxEventQueueSize() const { return m_queue.getMaxSize(); }
    bool isVerifyingServerCert() const { return m_verify_server_cert; }
    const std::string& getCaFile() const { return m_ca_file; }
    const std::string& getCommonName() const { return m_common_name; }
    const std::string& getKey() const { return m_key; }

private:
    void writeQueue();
    bool pushAfterWriting(EventOutputNode* node);

    OverflowQueue<EventOutputNode> m_queue;
    // Events refused by a full queue since the last report.
    std::atomic<std::uint64_t> m_dropped{0};
    std::mutex m_timer_mutex;
    std::condition_variable m_timer_cv;
    std::unique_ptr<boost::asio::deadline_timer> m_timer;
    bool m_timer_running = false;
    bool m_stopping = false;
    bool m_closed = false;  // "</stream>" written: nothing more goes out
    std::atomic<bool> m_file_input{false};
    std::ostream* m_out;
};

}  // namespace ferrowind
