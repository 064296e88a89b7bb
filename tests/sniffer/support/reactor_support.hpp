// Test support of the capture reactor: a capture source that replays capture
// files (read with libpcap) on one thread per file, a thread-safe protocol
// that makes one event per chunk, and a fixture that runs a reactor with
// its key store in a temporary installation.
#pragma once

#include "flow_support.hpp"

#include <sniffer/NetworkCaptureStrategy.hpp>
#include <sniffer/PacketProcessor.hpp>
#include <sniffer/SnifferReactor.hpp>

#include <ferrowind/ConfigManager.hpp>

#include <boost/filesystem.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reactortest {

using namespace ferrowind;

// Replays the files named by files() when the captures start.
class FileCaptureStrategy : public NetworkCaptureStrategy {
public:
    explicit FileCaptureStrategy(SnifferReactor& reactor) : NetworkCaptureStrategy(reactor) {}
    ~FileCaptureStrategy() override;

    static std::vector<std::string>& files();
    // When set, a source that has replayed its file ends only when the
    // captures are stopped, so the reactor keeps running.
    static bool& holdOpen();
    // Registers the strategy for mode 1 while in scope.
    struct Registration {
        Registration();
        ~Registration();
    };

    void startCaptures() override;
    void stopCaptures() override;
    bool isCaptureFinished() const override { return m_running_sources.load() == 0; }
    void emitStats(YajlGen& gen) const override;
    void query(std::ostream&) override {}
    std::uint64_t dispatched() const { return m_dispatched.load(); }

private:
    void replay(const std::string& file, bool hold);
    void joinAll();

    std::vector<std::thread> m_threads;
    std::atomic<int> m_running_sources{0};
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_dispatched{0};
};

// One event of "test.chunk-event" per chunk, with "test.dir" and the bytes
// as "flow.cs-content" / "flow.sc-content"; counts its chunks as attributes.
class ChunkProtocol : public Protocol {
public:
    void reset() override {}
    ProtocolPtr clone() const override { return std::make_shared<ChunkProtocol>(); }
    void close(EventContainer&, bool, bool) override {}
    boost::tribool readNext(bool request, const char* data, std::size_t length, void* packet,
                            boost::posix_time::ptime, boost::posix_time::ptime, EventContainer& events,
                            boost::system::error_code& ec) override;
    const char* protocolName() const override { return "chunks"; }
    unsigned getEventAttributeCount() const override { return m_chunks; }
    std::string getProtocolStack() const override { return "eth.ip.tcp.chunks"; }

private:
    unsigned m_chunks = 0;
};

struct Collected {
    std::string type;  // event term id
    std::string flow_id, stack, bucket;
    std::string content;  // chunk bytes
    unsigned dir = 0;
    unsigned packets = 0;  // flow events: cs + sc packets
};

class ReactorFixture {
public:
    ReactorFixture();
    ~ReactorFixture();

    // Configures the reactor from option elements (the reactor element's
    // children), with Workspace and one Capture element added.
    void configure(const std::string& options, unsigned threads = 4);
    // Replays the files and waits until the reactor has finished them.
    void run(const std::vector<std::string>& files);
    void addKey(const std::string& pem_file);
    std::vector<Collected> events() const;

    SnifferReactor reactor;
    boost::filesystem::path root;
    std::unique_ptr<ConfigManager> manager;
    std::function<void(const EventPtr&)> on_event;  // called first, on the delivering thread

private:
    FileCaptureStrategy::Registration m_registration;
    mutable std::mutex m_mutex;
    std::vector<Collected> m_events;
    bool m_mode_set = false;
};

std::string capture(const std::string& name);  // path of a committed capture

}  // namespace reactortest
