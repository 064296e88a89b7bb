// Test support of libpcap capture: a reactor running the real libpcap
// strategies on capture files, directories or interfaces, collecting every
// event it delivers as comparable text.
#pragma once

#include "reactor_support.hpp"

#include <sniffer/PcapNetworkCapture.hpp>

#include <functional>
#include <string>
#include <vector>

namespace pcaptest {

using namespace ferrowind;

// One line per event: its type, then every term but the per-run flow id.
std::string signature(const Event& event);
// Frames in a capture file, as capinfos counts them.
std::uint64_t capinfosFrames(const std::string& file);

class PcapFixture {
public:
    PcapFixture();
    ~PcapFixture();

    // Configures the reactor: `captures` are whole Capture elements, `options`
    // further reactor elements. Flow events are on.
    void configure(const std::string& captures, const std::string& options = "");
    // Starts the reactor and waits until its captures have ended.
    void runToEnd();
    // Waits until `done` holds (polling), at most ~60 s.
    static bool waitFor(const std::function<bool()>& done);
    std::vector<std::string> signatures() const;  // sorted
    std::size_t eventCount() const;
    std::string statsJson() const;
    std::string query(const std::vector<std::string>& branches);
    PcapNetworkCaptureStrategy& captureStrategy() const;

    SnifferReactor reactor;
    boost::filesystem::path root;
    std::unique_ptr<ConfigManager> manager;
    std::function<void(const EventPtr&)> on_event;  // called first, on the delivering thread

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
    bool m_mode_set = false;
};

// A veth pair whose far end lives in a network namespace of its own; both go
// with the object. `ok` is false where namespaces are not permitted (not root).
class PcapVethInNamespace {
public:
    PcapVethInNamespace();
    ~PcapVethInNamespace();
    PcapVethInNamespace(const PcapVethInNamespace&) = delete;
    PcapVethInNamespace& operator=(const PcapVethInNamespace&) = delete;
    static bool sh(const std::string& command);
    bool inNs(const std::string& command) const;
    // Datagrams from the namespace to the local end, from the given port.
    bool send(unsigned port, int count) const { return sendFlows(port, 1, count, 5); }
    // `flows` flows from ports first_port, first_port + 1, ..., each of
    // `per_flow` datagrams of `bytes` bytes (more than the MTU: fragments).
    bool sendFlows(unsigned first_port, unsigned flows, unsigned per_flow, unsigned bytes) const;

    std::string ns, local, peer, local_ip, peer_ip;
    bool ok = false;
};

// A number of the statistics' JSON: the first "key":N (all ones when there is none).
std::uint64_t pcapJsonNumber(const std::string& json, const std::string& key);
// Every "key":N of the statistics' JSON added up (e.g. over the processors).
std::uint64_t pcapJsonSum(const std::string& json, const std::string& key);

// Writes a pcap file (Ethernet) of the given frames with times 1 s apart
// (or the given times in microseconds).
void writePcap(const std::string& path, const std::vector<std::vector<unsigned char>>& frames,
               const std::vector<std::int64_t>& times_us = {});
// The frames of a capture file.
std::vector<std::vector<unsigned char>> readFrames(const std::string& path);

}  // namespace pcaptest
