// What the two indexer senders share (the event collector of the independent
// agent and the input module's standard output): where the configuration
// application lives and how it is asked, its key, its API versions, the
// capture-address filter it publishes, the default index and host of the
// agent's events, and the agent's statistics and log records sent as events.
#pragma once

#include <marrowfin/senders/StreamSender.hpp>
#include <marrowfin/senders/TarvikLogAppender.hpp>

#include <log4cplus/helpers/pointer.h>
#include <yajl/yajl_tree.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ferrowind {

class TarvikSender : public StreamSender {
public:
    static const char* const DEFAULT_RESOURCE_BASE;  // "/en-us/custom/ondrell_app/"
    static const char* const RESOURCE_PING;          // "ping/"
    static const char* const RESOURCE_VOCAB;         // "vocabularies/"
    static const char* const RESOURCE_STREAMS;       // "streams/"
    static const char* const RESOURCE_FILTERS;       // "captureipaddresses/"
    static const char* const RESOURCE_NETFLOW;       // "configurations/"
    static const char* const DEFAULT_TARVIK_SERVER;  // the local machine
    static const char* const PERF_STAT_COLLECTION_INTERVAL;
    static const char* const VALID_INDEX_NAME_REGEX;
    static constexpr std::uint32_t DEFAULT_STATS_INTERVAL = 60;
    static constexpr std::uint16_t DEFAULT_APP_PORT = 8000;

    class InputConfigException : public Exception {
    public:
        explicit InputConfigException(const std::string& message) : Exception(message) {}
    };
    class InvalidIndexException : public Exception {
    public:
        explicit InvalidIndexException(const std::string& index)
            : Exception("Invalid index (must contain only alphanumeric characters, '-' and '_'): ", index) {}
    };
    class MissingProductTemplateLocationException : public Exception {
    public:
        MissingProductTemplateLocationException()
            : Exception("configTemplateName must point to a valid product template directory.") {}
    };
    class InvalidProductTemplateLocationException : public Exception {
    public:
        InvalidProductTemplateLocationException()
            : Exception(
                  "configTemplateName must point to a valid product template directory with valid "
                  "configuration "
                  "files.") {}
    };
    class MissingAppLocationException : public Exception {
    public:
        MissingAppLocationException() : Exception("ondrell_app_location may not be empty") {}
    };
    class InvalidAppLocationException : public Exception {
    public:
        InvalidAppLocationException()
            : Exception("ondrell_app_location must match format http{s}://host:port") {}
    };

    // The parts of an App or collector location; false when the host is
    // empty or the port is not a number.
    struct Location {
        std::string scheme, host, path, query;
        std::uint16_t port = 0;
    };
    static bool splitLocation(const std::string& uri, Location& out);

    TarvikSender(int mode, bool localConfig);
    ~TarvikSender() override;

    void setConfig(const Vocabulary& vocabulary, xmlNode* config) override;
    void updateConfig(Vocabulary& vocabulary, std::string& captureFilter) override;
    void updateConfigSource() override;
    void emitConfig(YajlGen& gen) const override;
    void start() override;
    void stop() override;
    void checkCacheTimeouts(const boost::posix_time::ptime& now) override;
    void sendEndOfRunStatistics(const boost::posix_time::ptime& now) override;
    void updateStreams(StreamCollection& streams) override;
    void addCredentialsConfigRequest(dozi::http::request& request) override;
    void checkPingVersionInfo(YajlParser& parser) const override;

    virtual void updateCaptureFilterConfig(std::string& captureFilter);
    virtual std::uint64_t sendStatsData(const boost::posix_time::ptime& now) = 0;
    virtual std::uint64_t sendLogData(const boost::posix_time::ptime& now,
                                      const std::vector<std::string>& records) = 0;
    virtual void setResourceBase(const std::string& base);
    virtual void emitConfigSenderNoMap(YajlGen& /*gen*/) const {}

    // Throws InvalidAppLocationException for a scheme other than http(s);
    // false (nothing changed) for a location that does not parse.
    // A location without a scheme is refused, unless httpsByDefault (an App
    // key is configured): then it is reached over HTTPS.
    bool parseOndrellAppLocation(const std::string& uri, bool httpsByDefault = false);
    void updateAuthToken(const std::string& token);
    void checkKAPControllerAPIVersion(YajlParser& parser, const char* name, int supported) const;

    void parseCaptureFilterConfig(const std::string& json, std::string& captureFilter) const;
    void parseFilterAddressList(yajl_val element, std::vector<std::string>& list) const;
    static void generateFilter(const std::vector<std::string>& blacklist,
                               const std::vector<std::string>& whitelist, std::string& captureFilter);
    // One address entry as a capture-filter term; false for an entry that
    // is not an address, a network or a "*" pattern.
    // A host name (RFC 1123 labels) or an IP address literal: the only host
    // texts that may go into a capture filter.
    static bool isFilterHost(const std::string& host);
    static bool parseIPAddress(const std::string& address, std::string& term);
    static bool isIPV6Address(const std::string& address);
    static bool isValidIP4Address(const std::string& address);

    // Query-string form of a value: letters, digits and ! ' ( ) * - . _ stay.
    static std::string encodeQueryValue(const std::string& value);

    const std::string& getDefaultIndex() const { return m_default_index; }
    const std::string& getTarvikHost() const { return m_tarvik_host; }
    const std::string& getAppKey() const { return m_app_key; }
    std::uint32_t getStatsInterval() const { return m_stats_interval; }
    const std::string& getResourcePing() const { return m_resource_ping; }
    const std::string& getResourceFilters() const { return m_resource_filters; }
    const std::string& getResourceStreams() const { return m_resource_streams; }

protected:
    // The template directory must exist and hold something.
    void checkTemplateLocation() const;
    void setDefaultIndex(const std::string& index);
    void setTarvikHost(const std::string& host);

    std::string m_default_index;
    std::string m_tarvik_host;
    std::string m_encoded_host;
    log4cplus::helpers::SharedObjectPtr<TarvikLogAppender> m_log_appender;
    boost::posix_time::ptime m_last_stats_time;
    std::uint32_t m_stats_interval = DEFAULT_STATS_INTERVAL;
    std::string m_app_key;
};

}  // namespace ferrowind
