// sFlow version 5 decoder: flow samples (sampled headers and extended
// records) and counter samples, one event per record.
#pragma once

#include <netflow/DataDecoder.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class sFlowDecoder : public DataDecoder {
public:
    explicit sFlowDecoder(log4cplus::Logger logger);

    bool generateEvents(const std::string& exporter, const unsigned char* data, std::uint32_t length,
                        ferrowind::EventContainer& events) override;
    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override;
    void emitStats(ferrowind::YajlGen& gen) override;
    // Every term this decoder fills, with what it stores there.
    static std::vector<StoredTerm> storedTerms();

    // The datagram values every event of it carries.
    struct DatagramContext {
        std::uint32_t version = 5;
        std::uint32_t sequence = 0;
        std::string agent;
    };
    // The flow sample header values every flow-record event carries.
    struct FlowSampleHeader {
        std::uint32_t samplingRate = 0, samplePool = 0, drops = 0, input = 0, output = 0, records = 0;
    };

    // The reference of a term this decoder fills (0 when the vocabulary lacks it).
    ferrowind::Vocabulary::TermRef ref(const char* name) const;

private:
    bool generateEventsVersion5(const unsigned char* data, std::uint32_t length,
                                ferrowind::EventContainer& events);
    void decodeFlowSample(const DatagramContext& ctx, const unsigned char* body, std::uint32_t length,
                          bool expanded, ferrowind::EventContainer& events);
    void decodeFlowRecords(const DatagramContext& ctx, const FlowSampleHeader& header,
                           const unsigned char* records, std::uint32_t remaining,
                           ferrowind::EventContainer& events);
    // False when the record lacks what its format needs.
    bool decodeFlowRecord(ferrowind::Event& event, std::uint32_t format, const unsigned char* body,
                          std::uint32_t length);
    void decodeCounterSample(const DatagramContext& ctx, const unsigned char* body, std::uint32_t length,
                             bool expanded, ferrowind::EventContainer& events);
    bool decodeCounterRecords(const DatagramContext& ctx, const unsigned char* records, std::uint32_t count,
                              std::uint32_t remaining, ferrowind::EventContainer& events);
    void decodeEthernet(ferrowind::Event& event, const unsigned char* p, std::uint32_t n);
    void decodeIPv4(ferrowind::Event& event, const unsigned char* p, std::uint32_t n);
    void decodeIPv6(ferrowind::Event& event, const unsigned char* p, std::uint32_t n);
    void decodeTransport(ferrowind::Event& event, std::uint32_t protocol, const unsigned char* p,
                         std::uint32_t n);
    void setEventValueIPAddress(ferrowind::Event& event, const char* term, const unsigned char* p,
                                std::uint32_t n);
    void setEventValueMacAddress(ferrowind::Event& event, const char* term, const unsigned char* p);
    void setEventValueFlowHeader(ferrowind::Event& event, const DatagramContext& ctx,
                                 const FlowSampleHeader& header);
    void setEventValueCounterHeader(ferrowind::Event& event, const DatagramContext& ctx);
    void u32(ferrowind::Event& event, const char* term, std::uint32_t value);
    void u64(ferrowind::Event& event, const char* term, std::uint64_t value);
    void bytes(ferrowind::Event& event, const char* term, const unsigned char* p, std::uint32_t n);

    std::unordered_map<std::string, ferrowind::Vocabulary::TermRef> m_refs;
};

class AsyncsFlowDecoder : public sFlowDecoder {
public:
    AsyncsFlowDecoder(log4cplus::Logger logger, std::uint32_t queue_size);
    ~AsyncsFlowDecoder() override;

    bool queueData(const std::string& exporter, const FlowDataPtr& data) override;
    bool isBusy() override { return m_queue.isBusy(); }
    void start() override;
    void stop() override;

private:
    DecoderQueue m_queue;
};
