// Event input of the stream service: named streams that take batches of
// events in the binary event codec (optionally gzip-compressed), posted by
// other agent instances, decode them against the service's vocabulary and
// hand each batch to their events processor. The HTTP resource "/streams"
// answers through these.
#pragma once

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Event.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/Service.hpp>
#include <ferrowind/Vocabulary.hpp>
#include <ferrowind/YajlGen.hpp>

#include <marrowfin/streams/PacketStream.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

#include <dozi/http/request.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class StreamService : public ferrowind::Service, public ferrowind::ConfigManager {
public:
    static const char* const JSON_CONTENT_TYPE;        // "application/json"
    static const char* const DEFAULT_CONFIG_FILE;      // "streams.xml"
    static const char* const VOCABULARY_ELEMENT_NAME;  // "Vocabulary"
    // Bounds of one posted batch: the bytes it decodes to (inflated or not),
    // its events and their values; past them it is refused with 413.
    static constexpr std::uint64_t MAX_INFLATED_BYTES = 64ULL * 1024 * 1024;
    static constexpr std::size_t MAX_BATCH_EVENTS = 10000;
    static constexpr std::size_t MAX_BATCH_VALUES = 1000000;
    // Posts carry "Authorization: Forwarding <key>", the receiving
    // installation's forwarding key.
    static constexpr const char* FORWARDING_AUTH_SCHEME = "Forwarding";
    static const char* const FORWARDING_KEY_REFUSAL;  // the 403's text without the key

    // Answered with 413: a batch past one of its bounds.
    class PayloadTooLargeException : public ferrowind::Exception {
    public:
        explicit PayloadTooLargeException(const std::string& id)
            : ferrowind::Exception("Event batch too large after decompression: ", id) {}
        PayloadTooLargeException(const char* what, const std::string& id) : ferrowind::Exception(what, id) {}
    };
    // Answered with 400: a batch that cannot be decoded whole is refused
    // whole, so a forwarder never takes a partial keep for delivery.
    class BadBatchException : public ferrowind::Exception {
    public:
        explicit BadBatchException(const std::string& message) : ferrowind::Exception(message) {}
    };
    class GzipException : public BadBatchException {
    public:
        explicit GzipException(const std::string& detail) : BadBatchException("gzip error: " + detail) {}
    };
    class UndecodableBatchException : public BadBatchException {
    public:
        explicit UndecodableBatchException(const std::string& id)
            : BadBatchException("Event batch could not be decoded: " + id) {}
    };

    using EventsProcessor = std::function<void(const std::vector<ferrowind::EventPtr>&)>;

    class Stream {
    public:
        class EventParsingException : public BadBatchException {
        public:
            explicit EventParsingException(const std::string& id)
                : BadBatchException("Event parsing error: " + id) {}
        };

        explicit Stream(const std::string& id) : m_id(id) {}
        void setEventsProcessor(EventsProcessor processor);
        // Decodes the body and delivers the events in one call of the
        // processor; the result is the number delivered. Text values that
        // are not well-formed UTF-8 are cleansed as captured text is. A body
        // that does not decode whole throws a BadBatchException, one past the
        // batch bounds PayloadTooLargeException; nothing is delivered then.
        std::size_t process(const ferrowind::Vocabulary& vocabulary, const dozi::http::request& request);
        void emitConfig(ferrowind::YajlGen& gen);

        const std::string& getId() const { return m_id; }
        std::uint64_t getRequestCount() const;
        std::uint64_t getEventCount() const;
        std::uint64_t getByteCount() const;

    private:
        std::string m_id;
        std::string m_name;
        std::string m_protocol_id;
        bool m_compressed = true;
        EventsProcessor m_processor;
        std::uint64_t m_requests = 0;
        std::uint64_t m_events = 0;
        std::uint64_t m_bytes = 0;
        mutable std::mutex m_mutex;
    };
    using StreamPtr = std::shared_ptr<Stream>;
    // The senders' packet streams by stream id.
    using PacketStreamMap = std::map<std::string, std::shared_ptr<ferrowind::PacketStream>>;

    StreamService();
    ~StreamService() override;

    // The plugin's own entry: splits the resource and answers; an exception
    // becomes a 500 answer with its message.
    void operator()(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn) override;
    // One request; branches are the path segments after "/streams" (an empty
    // last one dropped). Throws for the errors the server answers with 500.
    void handleRequest(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn,
                       const std::vector<std::string>& branches);

    // Event batches are taken from loopback peers and from these addresses
    // only, and only with the forwarding key (none set: no batch is taken).
    void setAllowedPostAddresses(std::set<boost::asio::ip::address> addresses);
    void setForwardingKey(std::string key);
    // Whether the request's Authorization header carries `key`.
    static bool presentsForwardingKey(const dozi::http::request& request, const std::string& key);
    void setLastUpdated(const boost::posix_time::ptime& time);

    void addCallbackStream(const std::string& id, EventsProcessor processor);
    void removeCallbackStream(const std::string& id);
    // Listing copies of the senders' packet streams ("onlySavePcap" in the
    // stream list): their configuration and limits, counters from zero.
    void addPacketStream(const std::string& id, const std::shared_ptr<ferrowind::PacketStream>& stream);
    void addPacketStreams(const PacketStreamMap& streams);
    // Replaces every copy by copies of `streams`.
    void updatePacketStreams(const PacketStreamMap& streams);
    std::vector<std::string> getPacketStreamIds() const;
    void updateVocabulary(const ferrowind::Vocabulary& vocabulary) override;
    StreamPtr findStream(const std::string& id) const;
    std::shared_ptr<const ferrowind::Vocabulary> getVocabulary() const;

private:
    bool postAllowed(const dozi::tcp::connection_ptr& conn) const;
    bool postAuthorized(const dozi::http::request& request) const;

    mutable std::mutex m_mutex;
    std::map<std::string, StreamPtr> m_streams;
    PacketStreamMap m_packet_streams;
    std::set<boost::asio::ip::address> m_allowed_post_addresses;
    std::string m_forwarding_key;
    boost::posix_time::ptime m_last_updated;
    std::shared_ptr<const ferrowind::Vocabulary> m_vocabulary = std::make_shared<ferrowind::Vocabulary>();
};

// Entry points of the plugin "StreamService".
extern "C" ferrowind::Service* dozi_create_StreamService();
extern "C" void dozi_destroy_StreamService(ferrowind::Service* service);
