// A raw event stream that selects flows whose packets are written to pcap
// files ("isPacketStream"): every event it takes marks its flow, and unless
// it only saves packets, its document names where the packets are stored.
// Time limits end it through hasExpired; volume limits also make it refuse
// events at once.
#pragma once

#include <marrowfin/streams/RawEventStream.hpp>

#include <ferrowind/Exception.hpp>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

namespace ferrowind {

class PacketStream : public RawEventStream {
public:
    class ConfigurationException : public Exception {
    public:
        explicit ConfigurationException(const std::string& text)
            : Exception("Invalid packet stream configuration - ", text) {}
    };

    PacketStream() = default;
    ~PacketStream() override = default;

    // The limits and onlySavePcap, then RawEventStream::parseConfig. A newer
    // enable time starts the volume counters again.
    void parseConfig(yajl_val config, const Vocabulary& vocabulary) override;
    void emitConfig(YajlGen& gen) const override { emitConfig(gen, false); }
    // "onlySavePcap" is written only when asked (the stream service's copies).
    virtual void emitConfig(YajlGen& gen, bool onlySavePcap) const;
    std::size_t process(const EventPtr& event, SerializedEvents& out) override;
    const char* getType() const override { return "event"; }
    std::int64_t getExpirationTime() const override;
    bool hasExpired(const long& now) const override;

    // A volume limit is exceeded.
    virtual bool streamExpired() const;
    virtual void resetStatsExpiry();
    virtual void updateStatsExpiry(const EventPtr& event);

    // The limits, copied by the stream service into its listing copies.
    void copyLimitsTo(PacketStream& other) const;
    bool onlySavePcap() const { return m_only_save_pcap; }
    std::int64_t getPacketsCaptured() const { return m_packets_captured.load(std::memory_order_relaxed); }
    std::int64_t getBytesCaptured() const { return m_bytes_captured.load(std::memory_order_relaxed); }

protected:
    void emitExtraEventMembers(JsonWriter& gen, const Event& event) const override;

    std::int64_t m_absolute_latest_time = 0;
    std::int64_t m_latest_enable_time = 0;
    std::int64_t m_max_elapsed_time = 0;
    std::int64_t m_max_flows = 0;
    std::int64_t m_max_packets = 0;
    std::int64_t m_max_bytes = 0;
    std::atomic<std::int64_t> m_packets_captured{0};
    std::atomic<std::int64_t> m_bytes_captured{0};
    std::set<std::string> m_flows_captured;  // under m_mutex
    bool m_only_save_pcap = false;
};

}  // namespace ferrowind
