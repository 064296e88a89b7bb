// The independent agent's sender: posts its streams' events, its statistics
// and its log records to the indexers' HTTP event collector, whose addresses
// and token the App's "indexers" resource (or the local configuration) gives.
#pragma once

#include <marrowfin/senders/TarvikSender.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ferrowind {

class TarvikSenderHTTPEventCollector : public TarvikSender {
public:
    static const char* const RESOURCE_INDEXERS;         // "indexers"
    static const char* const RESOURCE_EVENT_COLLECTOR;  // "/services/collector/event"
    static const char* const HEADER_APP_NAME;           // "__tarvik_app_name"
    static const char* const HEADER_APP_VERSION;        // "__tarvik_app_version"
    static const char* const TELEMETRY_APP_NAME;        // "Ondrell"
    // Setting that lets the collector token travel over plain HTTP.
    static const char* const ALLOW_PLAIN_HTTP_OPTION;  // "HttpEventCollectorAllowPlainHttp"
    static constexpr std::uint32_t DEFAULT_MAX_CONTENT_LENGTH = 999000;
    // Uploads held while no collector or no token is known.
    static constexpr std::size_t MAX_HELD_REQUESTS = 10000;

    class MissingTarvikTokenException : public Exception {
    public:
        explicit MissingTarvikTokenException(const std::string& message) : Exception(message) {}
    };

    TarvikSenderHTTPEventCollector(int mode, bool localConfig);
    ~TarvikSenderHTTPEventCollector() override;

    void setConfig(const Vocabulary& vocabulary, xmlNode* config) override;
    void updateConfig(Vocabulary& vocabulary, std::string& captureFilter) override;
    void generateDefaultFilter(std::string& filter) override;
    void initSender() override;
    bool updateIndexers(const std::string& body) override;
    bool getIndexersConfig(std::string& body) override;
    void customizeRequest(dozi::http::request_ptr& request, const Stream& stream) override;
    void updateStreams(StreamCollection& streams) override;
    void addCredentials(dozi::http::request& request) override;
    void sendStreamData(Stream& stream, SerializedEvents events, std::size_t count) override;
    std::uint64_t sendStatsData(const boost::posix_time::ptime& now) override;
    std::uint64_t sendLogData(const boost::posix_time::ptime& now,
                              const std::vector<std::string>& records) override;
    void setResourceBase(const std::string& base) override;
    void emitConfigSenderNoMap(YajlGen& gen) const override;

    bool parseIndexersResponse(const std::string& body, bool& changed);
    bool isIndexersUpdated(const std::vector<std::string>& uris) const;
    bool updateIndexerEndpoints(const std::string& uri);
    void parseIndexersConfig(xmlNode* config);
    void completeRequest(dozi::http::request_ptr& request, const std::string& source,
                         const std::string& sourcetype, const std::string& index) const;
    std::uint64_t sendInternalData(const std::string& name, const std::string& data,
                                   const boost::posix_time::ptime& time);

    static std::string endpointUri(const Endpoint& endpoint);
    const EndpointList& getEndpoints() const { return m_endpoints; }
    bool getHeaderMeta() const { return m_header_meta; }
    bool hasCollectorToken() const { return !m_collector_token.empty(); }
    std::uint32_t getMaxContentLength() const { return m_max_content_length; }
    const std::string& getResourceIndexers() const { return m_resource_indexers; }
    std::size_t getNumHeld() const;

private:
    // Every upload goes through here: to the collectors when they and the
    // token are known, else held (never to the App's host, never without
    // a token).
    void queueUpload(const dozi::http::request_ptr& request);
    bool canUpload() const;
    void releaseHeld();
    void uploadBatch(Stream& stream, std::string body, std::size_t count);

    std::string m_collector_token;
    bool m_token_from_config = false;
    EndpointList m_endpoints;
    bool m_header_meta = false;
    std::uint16_t m_sender_threads = 1;
    std::uint16_t m_sender_connections = 10;
    std::uint32_t m_max_content_length = DEFAULT_MAX_CONTENT_LENGTH;
    std::string m_last_indexers_response;
    std::string m_channel_id;
    bool m_allow_plain_http = false;

    mutable std::mutex m_held_mutex;
    std::deque<dozi::http::request_ptr> m_held;
    std::uint64_t m_held_dropped = 0;
    std::int64_t m_held_last_report = 0;
};

}  // namespace ferrowind
