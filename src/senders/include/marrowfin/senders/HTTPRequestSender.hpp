// Pooled asynchronous HTTP/HTTPS client of the senders. Requests are spread
// over a fixed set of keep-alive connections; a connection that cannot
// deliver stores its requests in a failover file in the data directory and
// resends them later, also after the agent restarts.
#pragma once

#include <ferrowind/YajlGen.hpp>

#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>

#include <libxml/tree.h>
#include <log4cplus/logger.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace dozi {
class single_service_scheduler;
}
namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace ferrowind {

struct Endpoint {
    Endpoint(std::string h, std::uint16_t p, bool s) : host(std::move(h)), port(p), ssl(s) {}
    std::string host;
    std::uint16_t port;
    bool ssl;
};
using EndpointPtr = std::shared_ptr<Endpoint>;
using EndpointList = std::vector<EndpointPtr>;

class HTTPRequestSender {
public:
    static constexpr std::uint16_t DEFAULT_HTTP_PORT = 80;
    static constexpr std::uint16_t DEFAULT_HTTPS_PORT = 443;
    static constexpr std::uint16_t DEFAULT_NUM_CONNECTIONS = 10;
    static constexpr std::uint16_t DEFAULT_NUM_THREADS = 1;
    static constexpr std::uint32_t DEFAULT_IO_TIMEOUT = 10;
    static constexpr std::uint32_t DEFAULT_MAX_IDLE = 5;
    static constexpr std::uint32_t DEFAULT_MAX_LIFETIME = 300;
    static constexpr std::uint32_t DEFAULT_MAX_QUEUE_SIZE = 100;
    static constexpr std::uint16_t DEFAULT_MAX_REDIRECTS = 10;
    static constexpr std::uint16_t DEFAULT_NUM_RETRIES = 1;
    static constexpr std::uint16_t DEFAULT_RECOVERY_INTERVAL = 60;
    static constexpr std::uint64_t DEFAULT_MAX_DISK_SPACE_FAILOVER = 1073741824ULL;
    // Answers 5xx (other than a 503 with Retry-After) one request may get
    // before it is set aside in its connection's dead-letter file; 0: no bound.
    static constexpr std::uint16_t DEFAULT_MAX_REQUEST_ATTEMPTS = 5;
    // Requests a connection holds in memory (waiting for the network or for
    // the failover file); newer ones are dropped and counted; 0: no bound.
    static constexpr std::uint32_t DEFAULT_MAX_PENDING_REQUESTS = 1000;
    // Requests set aside: same records as the failover log, never resent by
    // the agent itself (append the file to con<n>.log while it is stopped).
    static constexpr const char* DEAD_LETTER_SUFFIX = ".dead";

    static constexpr const char* FAILOVER_HEADER_BEGIN = "---REQUEST---";
    static constexpr const char* FAILOVER_HEADER_END = "---";
    static constexpr std::size_t FAILOVER_HEADER_BLOCK_SIZE = 4;
    static constexpr std::size_t FAILOVER_HEADER_TOTAL_SIZE = 20;

    enum ConnectionStatus { STATUS_NORMAL = 0, STATUS_FAILOVER = 1, STATUS_RECOVERY = 2 };
    enum WorkStatus { WORK_IDLE = 0, WORK_QUEUE = 1, WORK_RECOVERY = 2 };

    // Decides whether a final response is accepted.
    using ResponseHandler =
        std::function<bool(const dozi::http::request_ptr&, const dozi::http::response_ptr&)>;
    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    struct Stats {
        std::uint64_t requestsSent = 0;
        std::uint64_t requestsQueued = 0;
        std::uint64_t numErrors = 0;
        std::uint16_t openConnections = 0;
        std::uint16_t busyConnections = 0;
        std::uint64_t requestsSetAside = 0;  // written to a dead-letter file
        std::uint64_t requestsDropped = 0;   // lost: refused, or past a bound
    };

    // What all connections of one sender share: options, scheduler, logger,
    // data directory, debug log and response handler.
    class ConnectionConfig {
    public:
        // Reads the options under optionsNode (may be null); a bad number
        // throws boost::bad_lexical_cast.
        ConnectionConfig(const std::string& dataDir, xmlNode* optionsNode);
        ~ConnectionConfig();
        ConnectionConfig(const ConnectionConfig&) = delete;
        ConnectionConfig& operator=(const ConnectionConfig&) = delete;

        // Default response handler: accepts status 200 only.
        static bool handleResponse(const dozi::http::request_ptr& request,
                                   const dozi::http::response_ptr& response);

        void setLogLevel(std::uint16_t level);
        std::uint16_t getLogLevel() const { return m_debugLogLevel.load(); }
        // Writes the exchange to debug.log; credential header values are redacted.
        void saveToDebugLog(const dozi::http::request& request, const dozi::http::response& response);

        // Throws std::filesystem::filesystem_error when the directory cannot be made.
        void createDataDir() const;
        std::string getDataFilePath(const std::string& name) const;

        log4cplus::Logger getLogger() const;
        void setLogger(const log4cplus::Logger& logger);
        ResponseHandler getResponseHandler() const;
        void setResponseHandler(ResponseHandler handler);
        // Headers added to requests that are resent from a failover file:
        // credentials are never stored on disk.
        HeaderList getCredentialHeaders() const;
        void setCredentialHeaders(HeaderList headers);

        dozi::single_service_scheduler& getScheduler() { return *m_scheduler; }
        boost::asio::io_context& getIoService();
        // TLS client context shared by the connections (created on first use):
        // verifies the chain against the default trusted store and the host name.
        std::shared_ptr<boost::asio::ssl::context> getSslContext();

        // options (read-only after construction)
        std::string m_proxyServer;
        std::uint16_t m_proxyPort = DEFAULT_HTTP_PORT;
        std::uint16_t m_numThreads = DEFAULT_NUM_THREADS;
        std::uint32_t m_ioTimeout = DEFAULT_IO_TIMEOUT;
        std::uint32_t m_maxIdle = DEFAULT_MAX_IDLE;
        std::uint32_t m_maxLifetime = DEFAULT_MAX_LIFETIME;
        std::uint32_t m_maxQueueSize = DEFAULT_MAX_QUEUE_SIZE;
        std::uint16_t m_maxRedirects = DEFAULT_MAX_REDIRECTS;
        std::uint16_t m_numRetries = DEFAULT_NUM_RETRIES;
        std::uint16_t m_recoveryInterval = DEFAULT_RECOVERY_INTERVAL;
        std::uint64_t m_maxFailoverSize = DEFAULT_MAX_DISK_SPACE_FAILOVER;
        bool m_encryptFailover = false;
        std::uint16_t m_maxRequestAttempts = DEFAULT_MAX_REQUEST_ATTEMPTS;
        std::uint32_t m_maxPendingRequests = DEFAULT_MAX_PENDING_REQUESTS;
        std::uint32_t m_busyQueueSize = DEFAULT_MAX_QUEUE_SIZE / 10;
        std::string m_dataDir;

    private:
        std::unique_ptr<dozi::single_service_scheduler> m_scheduler;
        mutable std::mutex m_mutex;  // logger, handler, credentials
        log4cplus::Logger m_logger;
        ResponseHandler m_responseHandler;
        HeaderList m_credentialHeaders;
        std::shared_ptr<boost::asio::ssl::context> m_sslContext;
        std::mutex m_debugMutex;
        std::ofstream m_debugLog;
        std::atomic<std::uint16_t> m_debugLogLevel{0};
    };
    using ConnectionConfigPtr = std::shared_ptr<ConnectionConfig>;

    class Connection;
    using ConnectionPtr = std::shared_ptr<Connection>;

    // One endpoint; NumConnections option, else defaultNumConnections (0 becomes 1).
    HTTPRequestSender(const std::string& dataDir, const std::string& host, std::uint16_t port, bool ssl,
                      xmlNode* configNode, std::uint16_t defaultNumConnections = DEFAULT_NUM_CONNECTIONS);
    // At least one endpoint; at least one connection per endpoint; numThreads
    // overrides the NumThreads option.
    HTTPRequestSender(const std::string& dataDir, const EndpointList& endpoints, xmlNode* configNode,
                      std::uint16_t defaultNumConnections, std::uint16_t numThreads);
    ~HTTPRequestSender();
    HTTPRequestSender(const HTTPRequestSender&) = delete;
    HTTPRequestSender& operator=(const HTTPRequestSender&) = delete;

    // Queues a request; never waits for the network.
    void send(const dozi::http::request_ptr& request);

    std::uint64_t getNumQueued() const;
    void scheduleRecovery();
    bool isInFailoverOverflow(std::uint16_t connection);
    std::uint64_t getFailoverFileSize() const;

    void getStats(Stats& stats) const;
    void emitStats(YajlGen& gen) const;
    void emitConnectionStats(YajlGen& gen) const;
    void writeStats(std::ostream& out) const;

    ConnectionConfig& getConfig() { return *m_config; }
    std::uint16_t getNumConnections() const { return m_numConnections; }
    ConnectionStatus getConnectionStatus(std::uint16_t connection) const;

private:
    void init(const std::string& dataDir, xmlNode* configNode, std::uint16_t numConnections,
              std::uint16_t numThreads);
    void adoptOrphanedFailoverFiles();
    void scheduleConnectionCheck(std::uint32_t seconds);
    void checkConnections();

    EndpointList m_endpoints;
    ConnectionConfigPtr m_config;
    std::vector<ConnectionPtr> m_connections;
    std::uint16_t m_numConnections = 0;
    std::atomic<std::uint16_t> m_nextConnection{0};
    struct CheckTimer;
    std::shared_ptr<CheckTimer> m_checkTimer;
    std::atomic<bool> m_dropping{false};
    std::atomic<std::uint64_t> m_droppedForSize{0};
};

}  // namespace ferrowind
