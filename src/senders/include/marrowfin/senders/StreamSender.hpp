// The sender base: holds the streams its configuration source defines, offers
// them every event, sends what they produce through a pooled HTTP request
// sender, and pulls its configuration (ping, vocabulary, stream list) from a
// configuration application, another instance's stream service or local
// template directories. The base is the complete sender that forwards events
// to another instance.
#pragma once

#include <marrowfin/senders/HTTPRequestSender.hpp>
#include <marrowfin/streams/Stream.hpp>
#include <marrowfin/streams/StreamFactory.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Event.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/Reactor.hpp>
#include <ferrowind/Vocabulary.hpp>
#include <ferrowind/YajlGen.hpp>
#include <ferrowind/YajlParser.hpp>

#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>

#include <libxml/tree.h>
#include <log4cplus/logger.h>
#include <openssl/x509.h>
#include <yajl/yajl_tree.h>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace dozi {
class scheduler;
}

namespace ferrowind {

// Where each configuration of a sender comes from.
class ConfigGetter {
public:
    enum Configs { STREAMS = 1, VOCABULARY = 2, CAPTURE_ADDRESSES = 4, INDEXERS = 5, NETFLOW = 6 };
    enum ConfigSources { SOURCE_NONE = 0, SOURCE_FILES = 1, SOURCE_REST = 2 };
    // How local files are read: 1 a directory of JSON documents joined into
    // one array, 2 not from files, 3 a directory's files joined as they are.
    enum Kinds { KIND_JSON_DIRECTORY = 1, KIND_NOT_FILES = 2, KIND_CONCATENATED = 3 };

    struct ConfigInfo {
        int kind = KIND_NOT_FILES;
        std::string location;
        bool as_array = true;
        ConfigSources source = SOURCE_NONE;
    };
    using RequestFunction = std::function<void(dozi::http::request&, dozi::http::response&)>;

    virtual ~ConfigGetter() = default;

    // Status of the fetch (500 for an unknown configuration or source);
    // `out` gets the configuration text (unchanged for source "none").
    virtual unsigned short getResource(const Configs& which, std::string& out);
    unsigned short getResourceRest(ConfigInfo info, std::string& out);
    // Files are taken in name order so that the result does not depend on
    // the order in which the file system lists them.
    static unsigned short getResourceFileSystem(ConfigInfo info, std::string& out);

    void setConfig(Configs which, const ConfigInfo& info) { m_configs[which] = info; }
    const ConfigInfo* findConfig(Configs which) const;
    void setSource(ConfigSources source, RequestFunction function) {
        m_sources[source] = std::move(function);
    }

private:
    std::map<Configs, ConfigInfo> m_configs;
    std::map<ConfigSources, RequestFunction> m_sources;
};

// Server-certificate name checks of the synchronous requests.
class X509Cert {
public:
    // The pattern (case-insensitive) names the host; a wildcard stands for
    // exactly one whole first label ("*.alpha.beta").
    static bool matchHost(const std::string& host, const std::string& pattern);
    // Subject alternative names (DNS, or IP for an address literal) first,
    // then the subject's common names. An empty host never matches.
    static bool certificateNameVerify(const std::string& host, X509* certificate);
};

// Host facts shared by the senders and the controller; computed once.
class Utilities {
public:
    static std::string getHostName(const std::string& service);
    static std::string getOSName();
    static std::string getMachineType();
    static std::string getIPV4Address(const std::string& service);
    static std::string getIPV6Address(const std::string& service);

private:
    static std::mutex s_mutex;
    static std::string m_host_name;
    static std::string m_os_name;
    static std::string m_machine_type;
    static std::string m_ipv4_address;
    static std::string m_ipv6_address;
};

bool expiresBefore(const std::shared_ptr<Stream>& a, const std::shared_ptr<Stream>& b);

class StreamSender {
public:
    static const char* const DEFAULT_RESOURCE_PING;   // "/ping"
    static const char* const DEFAULT_RESOURCE_VOCAB;  // "/streams/vocab"
    static const char* const JSON_CONTENT_TYPE;       // "application/json"
    static const char* const RUNNING_ELEMENT_NAME;    // "Running"
    static const char* const RUN_MODE;                // "agentMode"
    static constexpr unsigned int DEFAULT_PING_INTERVAL = 5;
    // The binary event codec version this agent writes.
    static constexpr unsigned int PROTOCOL_VERSION = 2;

    // Bounds of one configuration request (connect, TLS handshake, each
    // read or write, the whole exchange) and of its response body.
    struct RequestLimits {
        std::chrono::milliseconds connect{10000};
        std::chrono::milliseconds io{10000};
        std::chrono::milliseconds total{30000};
        std::uint64_t max_response_bytes = 64ULL * 1024 * 1024;
    };

    class RemoteProtocolException : public Exception {
    public:
        RemoteProtocolException(unsigned ours, unsigned server)
            : Exception("Server has incompatible protocol version (this=" + std::to_string(ours) +
                        ", server=" + std::to_string(server) + ")") {}
    };
    class InvalidStreamTypeException : public Exception {
    public:
        explicit InvalidStreamTypeException(const std::string& type)
            : Exception("Invalid streamType: ", type) {}
    };
    class StreamConfigException : public Exception {
    public:
        StreamConfigException(const std::string& context, const std::string& detail)
            : Exception("Unable to update streams config (" + context + "): " + detail) {}
    };
    class VocabConfigException : public Exception {
    public:
        VocabConfigException(const std::string& context, const std::string& detail)
            : Exception("Unable to update vocabulary config (" + context + "): " + detail) {}
    };
    class PingException : public Exception {
    public:
        PingException(const std::string& context, const std::string& detail)
            : Exception("Unable to ping server (" + context + "): " + detail) {}
    };
    class ConnectionException : public Exception {
    public:
        ConnectionException(const std::string& target, const std::string& detail)
            : Exception("Unable to establish connection to " + target + ": " + detail) {}
    };
    class EmptyHostException : public Exception {
    public:
        EmptyHostException() : Exception("StreamSender missing required Host parameter") {}
    };
    class ResponseStatusException : public Exception {
    public:
        ResponseStatusException(const std::string& resource, unsigned short status)
            : Exception(resource + " status=" + std::to_string(status)) {}
    };
    class FatalException : public Exception {
    public:
        FatalException(const std::string& id, const std::string& detail)
            : Exception("Stream sender (id = " + id + "): " + detail) {}
    };
    class KAPControllerAPIVersionException : public Exception {
    public:
        KAPControllerAPIVersionException(long long appVersion, int supported, const std::string& name)
            : Exception("Ondrell App " + name + " controller API version (" + std::to_string(appVersion) +
                        ") > max supported version (" + std::to_string(supported) + ") of StreamSender.") {}
    };
    class CaptureFilterConfigException : public Exception {
    public:
        CaptureFilterConfigException(const std::string& id, const std::string& detail)
            : Exception("Unable to update capture filter config (" + id + "): " + detail) {}
    };

    using ConfigUpdateFunction = std::function<void(xmlNode*, const std::string&)>;

    StreamSender(int mode, bool useConfigTemplates, const std::string& host, unsigned port, bool encrypted);
    virtual ~StreamSender();
    StreamSender(const StreamSender&) = delete;
    StreamSender& operator=(const StreamSender&) = delete;

    virtual void setConfigManager(const ConfigManager& manager) { m_config_manager = &manager; }
    virtual void setScheduler(dozi::scheduler& scheduler) { m_scheduler = &scheduler; }
    virtual void setConfig(const Vocabulary& vocabulary, xmlNode* config);
    // Pulls vocabulary, then streams; the ping's date counts as applied only
    // when both succeeded, so a failed pull is tried again at the next ping.
    virtual void updateConfig(Vocabulary& vocabulary, std::string& captureFilter);
    virtual void generateDefaultFilter(std::string& filter);
    virtual void updateConfigSource();
    virtual void updateStreamConfig(Vocabulary& vocabulary);
    virtual void emitConfig(YajlGen& gen) const;
    virtual void emitStreams(YajlGen& gen) const;
    virtual void emitStats(YajlGen& gen, bool reset) const;
    virtual void emitStreamStats(YajlGen& gen, bool reset) const;
    virtual void writeStats(std::ostream& out) const;
    virtual void updateNetFlowConfig(const Vocabulary& vocabulary, std::string& out);
    virtual void process(const EventPtr& event);
    virtual void initSender();
    virtual void start();
    virtual void releaseSender();
    virtual void stop();
    virtual bool updateIndexers(const std::string& /*body*/) { return false; }
    virtual bool getIndexersConfig(std::string& /*body*/) { return true; }
    // true: configuration up to date; false: the source's date differs from
    // the last applied one.
    virtual bool ping();
    // The body is taken by value: a caller that hands it over (std::move)
    // saves a copy of a whole batch.
    virtual void generateRequest(dozi::http::request_ptr& out, const std::string& resource, std::string body,
                                 bool compressed, std::size_t events);
    virtual void generateRequest(dozi::http::request_ptr& out, const Stream& stream, std::string body,
                                 std::size_t events);
    // generateRequest's work; with a pool, an uncompressed body's buffer goes
    // back to it once the request is done with, a compressed one's at once.
    void buildRequest(dozi::http::request_ptr& out, const std::string& resource, std::string body,
                      bool compressed, std::size_t events, const std::shared_ptr<TextPool>& pool);
    virtual void customizeRequest(dozi::http::request_ptr& /*request*/, const Stream& /*stream*/) {}
    virtual bool handleResponse(const dozi::http::request_ptr& request,
                                const dozi::http::response_ptr& response);
    virtual void checkCacheTimeouts(const boost::posix_time::ptime& now);
    // Once, when the files of a run have been read to their end: senders that
    // send statistics send the end state then, whatever their interval.
    virtual void sendEndOfRunStatistics(const boost::posix_time::ptime& /*now*/) {}
    virtual void updateStreams(StreamCollection& streams);
    virtual void addCredentials(dozi::http::request& request);
    virtual void addUserAgent(dozi::http::request& request);
    virtual void addCredentialsConfigRequest(dozi::http::request& /*request*/) {}
    // Takes the batch: its text becomes the body as it is.
    virtual void sendStreamData(Stream& stream, SerializedEvents events, std::size_t count);
    virtual void parseStreamConfig(const std::string& json, const Vocabulary& vocabulary);
    virtual void checkPingVersionInfo(YajlParser& /*parser*/) const {}

    // Pops every stream completely; returns what the HTTP output still has queued.
    std::size_t flushStreams();
    void popEvents(Stream& stream, bool all);
    // Removes the expired streams at the front of the list; their cached
    // output is sent first.
    void expireStreams(const long& now);
    void scheduleRecovery();
    void collectAllTerms(std::set<unsigned long>& terms) const;
    void getRequestFileExtractionEventTypes(std::set<unsigned long>& types) const;
    void getResponseFileExtractionEventTypes(std::set<unsigned long>& types) const;
    void sendStreamData(Stream& stream, std::string body, std::size_t count);

    void parsePingResponse(const std::string& body, std::string& id, std::string& key, std::string& date,
                           unsigned char& protocol);
    void checkRemoteProtocol() const;
    void updateVocabConfig(Vocabulary& vocabulary, const ConfigUpdateFunction& function);
    void updateVocabularyConfig(xmlNode* nodes, const std::string& text, Vocabulary& vocabulary);
    void parseStreamConfig(yajl_val array, const Vocabulary& vocabulary, StreamCollection& out);
    // Configures the reactor only when the XML text differs from the last
    // applied one; takes ownership of the node list.
    static void updateReactorConfig(const Vocabulary& vocabulary, Reactor& reactor, xmlNode* config,
                                    std::string& lastApplied);

    // Synchronous configuration requests.
    unsigned short getResource(const std::string& resource, std::string& body);
    // While set, the configuration request in progress ends at once and
    // later ones fail: a controller that shuts down does not wait for a
    // source that does not answer.
    void abandonRequests(bool abandon);
    void sendRequest(dozi::http::request& request, dozi::http::response& response);
    void emitConfigNoMap(YajlGen& gen) const;

    // Accessors the controller uses.
    const std::string& getId() const { return m_id; }
    int getRunMode() const { return m_run_mode; }
    bool isRunning() const { return m_running; }
    bool isEnabled() const { return m_start_allowed; }
    void setEnabled(bool enabled) { m_start_allowed = enabled; }
    void setPcapReplay(bool value) { m_agg_output_flag = value; }
    void clearDateLastUpdated() {
        std::lock_guard lock(m_ping_mutex);
        m_date_last_updated.clear();
    }
    std::string getDateLastUpdated() const {
        std::lock_guard lock(m_ping_mutex);
        return m_date_last_updated;
    }
    const std::string& getMarrowfinId() const { return m_marrowfin_id; }
    std::uint64_t getNumPacketStreams() const { return m_num_packet_streams; }
    const StreamCollection& getStreams() const { return m_streams; }
    std::uint64_t getBytesSent() const { return m_bytes_sent.load(); }
    HTTPRequestSender* getRequestSender() { return m_request_sender.get(); }
    // What waits in the request sender's failover files (bytes) and how many
    // requests it has delivered: the end of a run over files waits while the
    // second grows.
    struct FailoverBacklog {
        std::uint64_t bytes = 0;
        std::uint64_t requestsSent = 0;
    };
    FailoverBacklog getFailoverBacklog() const;
    const std::vector<std::string>& getGroups() const { return m_groups; }
    unsigned getRemoteProtocol() const {
        std::lock_guard lock(m_ping_mutex);
        return m_remote_protocol;
    }
    const std::string& getHost() const { return m_host; }
    std::uint16_t getPort() const { return m_port; }
    bool isEncrypted() const { return m_encrypted; }
    // Name of the failover directory under the data directory: made from the
    // sender's configuration identity, so it is the same after a restart.
    std::string getFailoverDirectoryName() const;

    void setKey(const std::string& key) { m_key = key; }
    // The receiving instance's forwarding key, sent with every upload as
    // "Authorization: Forwarding <key>" (never stored in failover files).
    void setForwardingKey(const std::string& key) { m_forwarding_key = key; }
    // The request sender's options (attempts per request, pending and queued
    // bounds, recovery interval, failover settings, HTTPRequestSenderConnections)
    // from the agent's configuration, for a sender whose host and port come
    // from elsewhere (-s): unlike setConfig, they are left as they are.
    void setRequestSenderOptions(xmlNode* options);
    void setCaFile(const std::string& file) { m_ca_file = file; }
    void setCommonName(const std::string& name) { m_common_name = name; }
    void setRequestLimits(const RequestLimits& limits) { m_request_limits = limits; }
    void setStreamFactory(std::shared_ptr<StreamFactory> factory) { m_stream_factory = std::move(factory); }

protected:
    void sendSecureRequest(dozi::http::request& request, dozi::http::response& response);
    void sendPlainRequest(dozi::http::request& request, dozi::http::response& response);
    void exchange(dozi::http::request& request, dozi::http::response& response, bool tls,
                  const std::string& caFile, const std::string& certificateName);

    log4cplus::Logger m_logger;
    const ConfigManager* m_config_manager = nullptr;
    dozi::scheduler* m_scheduler = nullptr;
    std::string m_resource_ping;
    std::string m_resource_vocab;
    std::string m_resource_streams;
    std::string m_resource_filters;
    std::string m_resource_indexers;
    std::string m_resource_netflow;
    std::string m_id;
    std::string m_key;
    std::string m_forwarding_key;
    std::string m_name;
    std::string m_host;
    std::uint16_t m_port;
    std::uint16_t m_data_port;
    bool m_encrypted;
    bool m_data_encrypted;
    int m_run_mode;
    xmlNode* m_config_node = nullptr;
    std::uint16_t m_request_connections = HTTPRequestSender::DEFAULT_NUM_CONNECTIONS;
    std::unique_ptr<HTTPRequestSender> m_request_sender;
    std::atomic<std::uint64_t> m_bytes_sent{0};
    StreamCollection m_streams;
    // What a ping records: the controller pings on a thread of its own, so
    // this may change while the statistics or a configuration pull read it.
    mutable std::mutex m_ping_mutex;
    // Date of the last configuration applied in full, and the date the last
    // ping reported, which becomes the former once its pull succeeded.
    std::string m_date_last_updated;
    std::string m_date_pending;
    std::int32_t m_last_error_code = 0;
    std::string m_last_error_msg;
    std::string m_user_agent;
    unsigned char m_remote_protocol = 1;
    bool m_running = false;
    bool m_start_allowed = true;
    std::string m_marrowfin_id;
    std::string m_ca_file;
    bool m_agg_output_flag = false;
    bool m_verify_server_cert = false;
    std::string m_common_name;
    std::vector<std::string> m_groups;
    bool m_use_config_templates;
    std::shared_ptr<ConfigGetter> m_config_getter;
    std::string m_config_template_location;
    std::uint64_t m_num_packet_streams = 0;
    bool m_netflow_config_enabled = true;
    RequestLimits m_request_limits;
    // The configuration requests in progress, which abandonRequests stops.
    std::mutex m_request_mutex;
    std::set<boost::asio::io_context*> m_request_ios;
    bool m_requests_abandoned = false;
    std::shared_ptr<StreamFactory> m_stream_factory;
};

}  // namespace ferrowind
