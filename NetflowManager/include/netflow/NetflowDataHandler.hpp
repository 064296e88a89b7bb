// Spreads the datagrams of one receiver over its decoders' queues.
#pragma once

#include <netflow/DataDecoder.hpp>

#include <ferrowind/Exception.hpp>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

class DataHandler {
public:
    class DataHandlerInputConfigException : public ferrowind::Exception {
    public:
        explicit DataHandlerInputConfigException(const std::string& message)
            : ferrowind::Exception("Netflow Data Handler error - ", message) {}
    };
    class DataHandlerEmptyDecoderException : public DataHandlerInputConfigException {
    public:
        DataHandlerEmptyDecoderException()
            : DataHandlerInputConfigException(
                  "netflowReceiver.<N>.decoder setting cannot be empty. Set decoder values like  "
                  "netflowReceiver.0.decoder = sflow OR netflowReceiver.0.decoder = netflow") {}
    };
    class DataHandlerInvalidDecoderException : public DataHandlerInputConfigException {
    public:
        explicit DataHandlerInvalidDecoderException(const std::string& value)
            : DataHandlerInputConfigException("The decoder specified " + value +
                                              " is not supported. Valid values are sflow or netflow") {}
    };

    static constexpr std::uint16_t DEFAULT_NUM_THREADS = 1;
    static constexpr std::uint32_t DEFAULT_DATA_QUEUE_SIZE = 65536;
    static constexpr std::uint16_t DECODING_SYSTEM_BUSY = 65535;

    explicit DataHandler(log4cplus::Logger logger);
    ~DataHandler();

    void setId(std::uint32_t id) { m_id = id; }
    std::uint32_t getId() const { return m_id; }
    void setEventsOutCallBack(EventsOutCallBack callback) { m_events_out = std::move(callback); }

    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* options, xmlNode* siblings);
    void makeDataDecoder(const std::string& name, std::uint16_t threads, std::uint32_t queue_size);
    void start();
    void stop();
    bool asyncProcessData(const std::string& exporter, std::uint32_t length, const unsigned char* data);
    bool distributeData(const std::string& exporter, const unsigned char* data, std::uint32_t length);
    void emitStats(ferrowind::YajlGen& gen) const;

    std::uint64_t getDropped() const { return m_dropped.load(std::memory_order_relaxed); }
    const std::vector<std::shared_ptr<DataDecoder>>& decoders() const { return m_decoders; }

private:
    log4cplus::Logger m_logger;
    std::uint32_t m_id = 0;
    EventsOutCallBack m_events_out;
    std::vector<std::shared_ptr<DataDecoder>> m_decoders;
    std::uint16_t m_current = 0;
    std::atomic<std::uint64_t> m_dropped{0};
    std::time_t m_last_drop_message = 0;
};
