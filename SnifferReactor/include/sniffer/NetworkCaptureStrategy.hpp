// Where the capture reactor's packets come from: libpcap devices and files,
// or DPDK ports. The library that builds a strategy registers its factory
// for its capture mode; the reactor makes one through
// CreateNetworkCaptureStrategy when its capture mode is set.
#pragma once

#include <sniffer/SnifferReactor.hpp>

#include <dssl/DsslPktBuilder.hpp>

#include <log4cplus/logger.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace ferrowind {

class YajlGen;

class NetworkCaptureStrategy {
public:
    using Factory = std::function<std::unique_ptr<NetworkCaptureStrategy>(SnifferReactor&)>;

    // Dedicated capture asked of a program built without DPDK.
    class DpdkNotSupportedException : public Exception {
    public:
        DpdkNotSupportedException()
            : Exception("This Marrowfin executable cannot run as Dedicated capture mode") {}
    };

    static constexpr std::uint32_t DEFAULT_NETWORK_CAPTURE_SLEEP_INTERVAL = 1;
    static constexpr std::uint32_t TRAFFIC_METER_SAMPLE_DURATION = 1;
    static const std::string CAPTURE_ELEMENT_NAME;
    static const std::string NETWORK_CAPTURE_SLEEP_INTERVAL_ELEMENT_NAME;
    static const std::string VXLAN_PORTS_ELEMENT_NAME;
    static const std::string MUNGE_ELEMENT_NAME;
    static const std::string TOTAL_PACKETS_ELEMENT_NAME;
    static const std::string CAPTURED_PACKETS_ELEMENT_NAME;
    static const std::string DROPPED_PACKETS_ELEMENT_NAME;
    static const std::string IF_DROPPED_PACKETS_ELEMENT_NAME;
    static const std::string BITS_PER_SECOND_ELEMENT_NAME;
    static constexpr const char* CAPTURE_THREADS_ELEMENT_NAME = "CaptureThreads";
    // The kernel takes at most this many members in a fan-out group.
    static constexpr std::uint16_t MAX_CAPTURE_THREADS = 256;
    // CaptureThreads among a Capture element's `options`: false (and 1) when
    // absent; a value outside 1..MAX_CAPTURE_THREADS throws, naming it.
    static bool readCaptureThreads(xmlNode* options, std::uint32_t& threads);

    // Null when no strategy of the mode is registered.
    static std::unique_ptr<NetworkCaptureStrategy> CreateNetworkCaptureStrategy(SnifferReactor& reactor,
                                                                                sniffer::CaptureMode mode);
    // Registers (or with an empty factory removes) the maker of a mode.
    static void registerFactory(sniffer::CaptureMode mode, Factory factory);
    static bool haveFactory(sniffer::CaptureMode mode);
    // Dedicated-capture interfaces; nothing for the other modes.
    static void getInterfaceList(log4cplus::Logger& logger, std::ostream& out, sniffer::CaptureMode mode);
    // The library that captures in `mode` lists its interfaces through this.
    using InterfaceLister = std::function<void(log4cplus::Logger&, std::ostream&)>;
    static void registerInterfaceLister(sniffer::CaptureMode mode, InterfaceLister lister);

    explicit NetworkCaptureStrategy(SnifferReactor& reactor);
    virtual ~NetworkCaptureStrategy() = default;
    NetworkCaptureStrategy(const NetworkCaptureStrategy&) = delete;
    NetworkCaptureStrategy& operator=(const NetworkCaptureStrategy&) = delete;

    // NetworkCaptureSleepInterval among the children of `parent`.
    virtual void init(xmlNode* parent);
    // Munge of the first Capture element, VxLanPorts.
    virtual void setConfig(const Vocabulary& vocabulary, xmlNode* first);
    // Starts the sources and clears the reactor's finished flag when any runs.
    virtual void startCaptures() = 0;
    // Sets the reactor's finished flag, stops the sources and waits for them.
    virtual void stopCaptures() = 0;
    virtual bool isCaptureFinished() const = 0;
    virtual void emitStats(YajlGen& gen) const = 0;
    virtual void query(std::ostream& out) = 0;

    std::uint32_t getCaptureSleepInterval() const { return m_capture_sleep_interval; }
    int getLastErrorCode() const { return m_last_error_code.load(std::memory_order_relaxed); }
    const DsslPktBuilder& getPacketBuilder() const { return m_packet_builder; }
    SnifferReactor& getReactor() const { return m_reactor; }

protected:
    log4cplus::Logger m_logger;
    std::atomic<int> m_last_error_code{0};
    SnifferReactor& m_reactor;
    DsslPktBuilder m_packet_builder;
    std::uint32_t m_capture_sleep_interval = DEFAULT_NETWORK_CAPTURE_SLEEP_INTERVAL;
};

}  // namespace ferrowind
