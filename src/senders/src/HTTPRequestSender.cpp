#include <marrowfin/senders/HTTPRequestSender.hpp>

#include <marrowfin/senders/FailoverRecordReader.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/keystore/Crypto.hpp>

#include <dozi/http/message_io.hpp>
#include <dozi/http/request_writer.hpp>
#include <dozi/http/response_reader.hpp>
#include <dozi/scheduler.hpp>
#include <dozi/tcp/connection.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ferrowind {

namespace fs = std::filesystem;
using boost::system::error_code;
using dozi::http::request;
using dozi::http::request_ptr;
using dozi::http::response;
using dozi::http::response_ptr;

namespace {

// Names kept out of failover records and the debug log.
const char* const HTTP_SENDER_CREDENTIAL_HEADERS[] = {"Authorization", "Agent-Key"};

bool httpSenderIsCredentialHeader(std::string_view name) {
    for (const char* c : HTTP_SENDER_CREDENTIAL_HEADERS)
        if (boost::iequals(name, c)) return true;
    return false;
}

// Numbers as the option table allows them: decimal with an optional sign, a
// "-" negating modulo the type's range; anything else throws bad_lexical_cast.
template <typename T>
void httpSenderReadOption(const char* name, T& value, xmlNode* node) {
    std::string text;
    if (!node || !ConfigManager::getConfigOption(name, text, node)) return;
    bool negative = false;
    std::string digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw boost::bad_lexical_cast(typeid(std::string), typeid(T));
    const T v = boost::lexical_cast<T>(digits);  // throws when too large
    value = negative ? static_cast<T>(T(0) - v) : v;
}

// Creates the file owner-only (or tightens an older one) before a stream opens it.
bool httpSenderPrepareOwnerOnly(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

std::time_t httpSenderNow() { return std::time(nullptr); }

std::string httpSenderErrorText(const error_code& ec) { return ec.message(); }

bool httpSenderIsDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four dot-separated digit groups: connected without a name resolution.
bool httpSenderIsDottedAddress(std::string_view host) {
    int groups = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = host.find('.', pos);
        const std::string_view group =
            host.substr(pos, dot == std::string_view::npos ? host.npos : dot - pos);
        if (!httpSenderIsDigits(group)) return false;
        ++groups;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return groups == 4;
}

// What a refused final response says about the request.
enum class HttpSenderRefusal {
    Busy,      // 408, 429, 503 with Retry-After: the server asks to come back later
    NotReady,  // 401, 403, 404: not authorised or not registered yet; the request is fine
    Failing,   // other 5xx: retried, at most MaxRequestAttempts times per request
    Bad,       // other 4xx (400, 413, 422...): the request itself is refused
    Other,     // anything else the response handler refused: the server took it
};

HttpSenderRefusal httpSenderRefusalOf(unsigned status, bool retryAfter) {
    if (status == 408 || status == 429 || (status == 503 && retryAfter)) return HttpSenderRefusal::Busy;
    if (status == 401 || status == 403 || status == 404) return HttpSenderRefusal::NotReady;
    if (status >= 500 && status <= 599) return HttpSenderRefusal::Failing;
    if (status >= 400 && status <= 499) return HttpSenderRefusal::Bad;
    return HttpSenderRefusal::Other;
}

// Retry-After in delta-seconds (a date is not waited for), at most 300 s.
std::uint32_t httpSenderRetryAfter(const response& res) {
    const std::string& text = res.get_header("Retry-After");
    if (!httpSenderIsDigits(text) || text.size() > 6) return 0;
    return std::min<std::uint32_t>(static_cast<std::uint32_t>(std::stoul(text)), 300);
}

// A write the disk refused (full, failing) leaves its bytes in the stream's
// buffer, where every later seek and read of the file fails with them: the
// whole log then read as one damaged record and was skipped. It may also have
// put part of the record on disk. Both go: the file is closed, cut back to the
// records it held and opened again.
void httpSenderDiscardFailedWrite(std::fstream& file, const std::string& path, std::uint64_t size) {
    file.close();
    file.clear();
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        // the records it held stay readable; a cut record is skipped as damaged
    }
    file.open(path, std::ios::in | std::ios::out | std::ios::binary);
    file.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// ConnectionConfig

HTTPRequestSender::ConnectionConfig::ConnectionConfig(const std::string& dataDir, xmlNode* node)
    : m_dataDir(dataDir),
      m_scheduler(std::make_unique<dozi::single_service_scheduler>()),
      m_logger(log4cplus::Logger::getInstance("stream.HTTPRequestSender")),
      m_responseHandler(&ConnectionConfig::handleResponse) {
    if (node) {
        std::string proxy;
        if (ConfigManager::getConfigOption("ProxyServer", proxy, node)) m_proxyServer = proxy;
    }
    httpSenderReadOption("ProxyPort", m_proxyPort, node);
    httpSenderReadOption("NumThreads", m_numThreads, node);
    if (m_numThreads == 0) m_numThreads = 1;
    std::uint16_t level = 0;
    httpSenderReadOption("DebugLogLevel", level, node);
    httpSenderReadOption("IoTimeout", m_ioTimeout, node);
    httpSenderReadOption("MaxIdle", m_maxIdle, node);
    httpSenderReadOption("MaxLifetime", m_maxLifetime, node);
    httpSenderReadOption("MaxQueueSize", m_maxQueueSize, node);
    httpSenderReadOption("MaxRedirects", m_maxRedirects, node);
    httpSenderReadOption("NumRetries", m_numRetries, node);
    httpSenderReadOption("RecoveryInterval", m_recoveryInterval, node);
    httpSenderReadOption("MaxFailoverSize", m_maxFailoverSize, node);
    httpSenderReadOption("MaxRequestAttempts", m_maxRequestAttempts, node);
    httpSenderReadOption("MaxPendingRequests", m_maxPendingRequests, node);
    std::string encrypt;
    if (node && ConfigManager::getConfigOption("EncryptFailover", encrypt, node))
        m_encryptFailover = encrypt == "true";
    m_busyQueueSize = m_maxQueueSize / 10;
    m_scheduler->set_logger(m_logger);
    setLogLevel(level);
}

HTTPRequestSender::ConnectionConfig::~ConnectionConfig() = default;

std::shared_ptr<boost::asio::ssl::context> HTTPRequestSender::ConnectionConfig::getSslContext() {
    std::lock_guard lock(m_mutex);
    if (!m_sslContext) m_sslContext = dozi::tcp::make_client_ssl_context();
    return m_sslContext;
}

boost::asio::io_context& HTTPRequestSender::ConnectionConfig::getIoService() {
    return m_scheduler->get_io_service();
}

bool HTTPRequestSender::ConnectionConfig::handleResponse(const request_ptr&, const response_ptr& response) {
    return response && response->get_status_code() == 200;
}

log4cplus::Logger HTTPRequestSender::ConnectionConfig::getLogger() const {
    std::lock_guard lock(m_mutex);
    return m_logger;
}

void HTTPRequestSender::ConnectionConfig::setLogger(const log4cplus::Logger& logger) {
    std::lock_guard lock(m_mutex);
    m_logger = logger;
}

HTTPRequestSender::ResponseHandler HTTPRequestSender::ConnectionConfig::getResponseHandler() const {
    std::lock_guard lock(m_mutex);
    return m_responseHandler;
}

void HTTPRequestSender::ConnectionConfig::setResponseHandler(ResponseHandler handler) {
    std::lock_guard lock(m_mutex);
    m_responseHandler = std::move(handler);
}

HTTPRequestSender::HeaderList HTTPRequestSender::ConnectionConfig::getCredentialHeaders() const {
    std::lock_guard lock(m_mutex);
    return m_credentialHeaders;
}

void HTTPRequestSender::ConnectionConfig::setCredentialHeaders(HeaderList headers) {
    std::lock_guard lock(m_mutex);
    m_credentialHeaders = std::move(headers);
}

void HTTPRequestSender::ConnectionConfig::createDataDir() const {
    if (m_dataDir.empty()) return;
    std::error_code ec;
    if (fs::is_directory(m_dataDir, ec)) return;
    if (::mkdir(m_dataDir.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        LOG4CPLUS_FATAL(getLogger(), "Unable to create data directory: " << m_dataDir);
        throw fs::filesystem_error("mkdir", m_dataDir, std::error_code(err, std::generic_category()));
    }
    LOG4CPLUS_INFO(getLogger(), "Created data directory: " << m_dataDir);
}

std::string HTTPRequestSender::ConnectionConfig::getDataFilePath(const std::string& name) const {
    return (fs::absolute(fs::path(m_dataDir)) / name).lexically_normal().string();
}

void HTTPRequestSender::ConnectionConfig::setLogLevel(std::uint16_t level) {
    std::lock_guard lock(m_debugMutex);
    m_debugLogLevel = level;
    if (m_debugLog.is_open()) m_debugLog.close();
    m_debugLog.clear();
    if (level == 0) return;
    try {
        createDataDir();
    } catch (const std::exception&) {
        m_debugLogLevel = 0;
        return;
    }
    const std::string path = getDataFilePath("debug.log");
    if (httpSenderPrepareOwnerOnly(path))
        m_debugLog.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!m_debugLog.is_open()) {
        LOG4CPLUS_ERROR(getLogger(), "Unable to open debug log file: " << path);
        m_debugLogLevel = 0;
    } else if (level == 1) {
        LOG4CPLUS_WARN(getLogger(), "Logging HTTP errors to debug log file: " << path);
    } else {
        LOG4CPLUS_WARN(getLogger(), "Logging all HTTP to debug log file: " << path);
    }
}

namespace {

// Header block with the values of credential headers replaced.
std::string httpSenderRedactedHeader(const dozi::http::message& msg) {
    error_code ec;
    std::string block = dozi::http::make_header_block(msg, true, ec);
    if (ec) return msg.get_first_line() + "\r\n\r\n";
    std::string out;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find("\r\n", pos);
        end = end == std::string::npos ? block.size() : end + 2;
        std::string_view line(block.data() + pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && httpSenderIsCredentialHeader(line.substr(0, colon))) {
            out.append(line.substr(0, colon)).append(": <redacted>\r\n");
        } else {
            out.append(line);
        }
        pos = end;
    }
    return out;
}

}  // namespace

void HTTPRequestSender::ConnectionConfig::saveToDebugLog(const request& req, const response& res) {
    std::lock_guard lock(m_debugMutex);
    if (!m_debugLog.is_open()) return;
    m_debugLog << httpSenderRedactedHeader(req);
    m_debugLog.write(req.get_content(), static_cast<std::streamsize>(req.get_content_buffer_size()));
    m_debugLog << httpSenderRedactedHeader(res);
    m_debugLog.write(res.get_content(), static_cast<std::streamsize>(res.get_content_buffer_size()));
    m_debugLog.flush();
}

// ---------------------------------------------------------------------------
// Connection

class HTTPRequestSender::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::uint16_t id, const ConnectionConfigPtr& config, const EndpointList& endpoints,
               std::uint16_t endpointIndex);
    ~Connection();

    // Start-up recovery of a failover file left by an earlier run.
    void start();
    void send(const request_ptr& req);
    std::uint16_t check(std::time_t now);
    void scheduleRecovery();
    // At shutdown: the requests still in memory go to the failover file.
    void shutdown();

    std::size_t queueSize() const {
        std::lock_guard lock(m_mutex);
        return m_queue.size();
    }
    bool isOpen() const {
        std::lock_guard lock(m_mutex);
        return m_tcpConn->is_open();
    }
    void emitStats(YajlGen& gen) const;
    void addStats(Stats& stats) const;

    std::uint16_t m_id;
    std::atomic<ConnectionStatus> m_status{STATUS_NORMAL};
    std::atomic<std::uint64_t> m_failoverSize{0};

private:
    struct Target {
        std::string host;
        std::uint16_t port;
        bool ssl;
    };
    using Self = std::weak_ptr<Connection>;

    std::string prefix() const { return "(#" + std::to_string(m_id) + ") "; }
    log4cplus::Logger logger() const { return m_config->getLogger(); }
    Target target() const;
    dozi::tcp::connection_ptr newTransport();
    dozi::tcp::connection_ptr transport() const {
        std::lock_guard lock(m_mutex);
        return m_tcpConn;
    }
    template <class F>
    void post(F f);
    template <class F>
    void postAfter(std::uint32_t seconds, F f);

    // state machine (mutex held where named NoLock)
    void processNoLock();
    void consume();
    void saveRequest();
    void readFromFailoverFile();
    void sendRequest();
    void connect();
    void connectTo(const boost::asio::ip::tcp::endpoint& ep, std::function<void(const error_code&)> next);
    void connectResolved(const std::shared_ptr<const std::vector<boost::asio::ip::tcp::endpoint>>& list,
                         std::size_t index, const error_code& last);
    void connected(const dozi::tcp::connection_ptr& conn);
    void handshake(const dozi::tcp::connection_ptr& conn);
    void sendRequestConnected();
    void checkResponse(const response_ptr& res, const error_code& ec);
    void handleError(const error_code& ec, const std::string& text);
    void handleError(bool delayRetry = false);
    void handleDroppedConnection(const error_code& ec, const std::string& text);
    bool isTimeToReconnect();
    void resetNoLock(bool keepRedirect);
    void setBusy() { m_busySince = httpSenderNow(); }
    void clearBusy() { m_busySince = 0; }
    std::string getURLString(const request& req) const;
    void failOverNoLock(const std::string& message);

    // failover files
    std::string getFailoverFile(const std::string& suffix) const {
        return m_config->getDataFilePath("con" + std::to_string(m_id) + suffix);
    }
    // The recovery position read from con<n>.pos comes back in `position`.
    bool openFailoverFile(std::uint64_t& position);
    bool openFailoverFileNoLock() { return openFailoverFile(m_recoveryPos); }
    void closeFailoverFile();
    std::uint64_t loadRecoveryPos();
    void saveRecoveryPos();
    // Appends one record at `at` of `file`; `end` is then the offset behind it.
    error_code writeRecord(std::fstream& file, std::uint64_t at, const request& req, std::uint64_t& end);
    error_code writeRecord(const request& req);
    error_code readRecord(std::uint64_t pos, std::uint64_t size, request_ptr& out, std::uint64_t& next,
                          bool& damaged);
    void setAside(const request& req, const std::string& reason);
    void saveRecoveryPosAt(std::uint64_t pos);
    void storeNoLock();
    void processLater(std::uint32_t seconds);
    Crypto* cipher();
    void removeFailoverFiles();

    ConnectionConfigPtr m_config;
    const EndpointList& m_endpoints;

    mutable std::mutex m_mutex;
    std::uint16_t m_endpointIndex;
    std::deque<request_ptr> m_queue;
    std::atomic<WorkStatus> m_workStatus{WORK_IDLE};
    dozi::tcp::connection_ptr m_tcpConn;
    request_ptr m_request;
    boost::posix_time::ptime m_lastConnect;  // not_a_date_time until the first connect
    std::uint64_t m_numSent = 0;
    std::uint64_t m_numErrors = 0;
    std::uint64_t m_errorsAtLastSuccess = 0;
    std::uint16_t m_redirectCount = 0;
    std::string m_redirectHost;
    std::uint16_t m_redirectPort = 0;
    bool m_redirectSsl = false;
    std::atomic<std::time_t> m_busySince{0};
    std::time_t m_lastActivity = 0;
    std::time_t m_failoverTime = 0;
    bool m_droppedOnce = false;
    bool m_retryLater = false;
    std::uint32_t m_retryAfter = 0;  // seconds the last refusal asked to wait
    bool m_shutdown = false;
    unsigned m_headFailures = 0;    // 5xx answers of the queue's front request
    unsigned m_recordFailures = 0;  // 5xx answers of the stored request at m_recoveryPos
    bool m_storeFailing = false;    // the last store failed: the request stayed queued
    std::chrono::steady_clock::time_point m_storeRetryAt{};
    bool m_pendingFull = false;
    std::atomic<std::uint64_t> m_numSetAside{0};
    std::atomic<std::uint64_t> m_numDropped{0};

    // Touched only by the one step in flight (or with no step left, at start
    // and shutdown); m_fileOpen tells the others whether it is open.
    std::fstream m_failoverFile;
    std::atomic<bool> m_fileOpen{false};
    std::fstream m_deadFile;
    std::uint64_t m_deadSize = 0;
    bool m_deadFullLogged = false;
    std::uint64_t m_recoveryPos = 0;
    std::uint64_t m_recordEnd = 0;  // end of the record being resent
    unsigned m_unsavedAnswers = 0;
    std::chrono::steady_clock::time_point m_lastPosSave{};
    std::unique_ptr<Crypto> m_cipher;
    std::vector<unsigned char> m_cipherBuffer;
    FailoverRecordReader m_reader{m_failoverFile, [this] { return cipher(); }};

    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::steady_timer m_resolveTimer;
    boost::asio::steady_timer m_retryTimer;
};

HTTPRequestSender::Connection::Connection(std::uint16_t id, const ConnectionConfigPtr& config,
                                          const EndpointList& endpoints, std::uint16_t endpointIndex)
    : m_id(id),
      m_config(config),
      m_endpoints(endpoints),
      m_endpointIndex(endpointIndex),
      m_resolver(config->getIoService()),
      m_resolveTimer(config->getIoService()),
      m_retryTimer(config->getIoService()) {
    m_tcpConn = newTransport();
}

dozi::tcp::connection_ptr HTTPRequestSender::Connection::newTransport() {
    bool tls = m_redirectCount != 0 && m_redirectSsl;
    for (const auto& ep : m_endpoints) tls = tls || ep->ssl;
    // the trusted store is loaded once per sender, and only when TLS is spoken
    return dozi::tcp::connection::create(m_config->getIoService(), tls ? m_config->getSslContext() : nullptr,
                                         false);
}

HTTPRequestSender::Connection::~Connection() {
    std::lock_guard lock(m_mutex);
    if (m_status == STATUS_RECOVERY) saveRecoveryPos();
    m_tcpConn->close();
    closeFailoverFile();
}

template <class F>
void HTTPRequestSender::Connection::post(F f) {
    boost::asio::post(m_config->getIoService(),
                      [self = Self(shared_from_this()), f = std::move(f)]() mutable {
                          if (auto s = self.lock()) f(*s);
                      });
}

template <class F>
void HTTPRequestSender::Connection::postAfter(std::uint32_t seconds, F f) {
    m_retryTimer.expires_after(std::chrono::seconds(seconds));
    m_retryTimer.async_wait(
        [self = Self(shared_from_this()), f = std::move(f)](const error_code& ec) mutable {
            if (ec) return;
            if (auto s = self.lock()) f(*s);
        });
}

void HTTPRequestSender::Connection::start() {
    std::error_code ec;
    const std::string dead = getFailoverFile(DEAD_LETTER_SUFFIX);
    const auto deadSize = fs::file_size(dead, ec);
    if (!ec && deadSize > 0)
        LOG4CPLUS_WARN(logger(), prefix() << deadSize << " bytes of requests set aside earlier are kept in "
                                          << dead << "; to send them again, append the file to "
                                          << getFailoverFile(".log") << " while the agent is stopped");
    if (!fs::exists(getFailoverFile(".log"), ec)) return;
    LOG4CPLUS_INFO(logger(), prefix() << "Attempting recovery from old failover file");
    std::lock_guard lock(m_mutex);
    if (!openFailoverFileNoLock()) return;
    m_status = STATUS_RECOVERY;
    m_failoverTime = httpSenderNow();
    processNoLock();
}

HTTPRequestSender::Connection::Target HTTPRequestSender::Connection::target() const {
    if (m_redirectCount != 0) return {m_redirectHost, m_redirectPort, m_redirectSsl};
    const Endpoint& ep = *m_endpoints[m_endpointIndex % m_endpoints.size()];
    return {ep.host, ep.port, ep.ssl};
}

void HTTPRequestSender::Connection::send(const request_ptr& req) {
    std::lock_guard lock(m_mutex);
    const auto bound = m_config->m_maxPendingRequests;
    if (bound != 0 && m_queue.size() >= bound) {
        // The backlog stays; only what does not fit is lost.
        ++m_numDropped;
        if (!m_pendingFull) {
            m_pendingFull = true;
            LOG4CPLUS_ERROR(logger(), prefix() << "Request queue full (" << bound
                                               << " requests waiting) - dropping new requests");
        }
        return;
    }
    m_queue.push_back(req);
    if (m_workStatus == WORK_IDLE) {
        LOG4CPLUS_DEBUG(logger(), prefix() << "Waking from idle state");
        processNoLock();
    }
}

void HTTPRequestSender::Connection::failOverNoLock(const std::string& message) {
    LOG4CPLUS_ERROR(logger(), prefix() << message);
    m_status = STATUS_FAILOVER;
    m_failoverTime = httpSenderNow();
    // the store step opens the file, outside the mutex
}

void HTTPRequestSender::Connection::processLater(std::uint32_t seconds) {
    postAfter(seconds, [](Connection& c) {
        std::lock_guard lock(c.m_mutex);
        c.processNoLock();
    });
}

// Stores the front request, or waits while the file cannot be written.
void HTTPRequestSender::Connection::storeNoLock() {
    m_workStatus = WORK_QUEUE;
    m_request = m_queue.front();
    if (m_storeFailing && std::chrono::steady_clock::now() < m_storeRetryAt) {
        processLater(1);
        return;
    }
    post([](Connection& c) { c.saveRequest(); });
}

void HTTPRequestSender::Connection::processNoLock() {
    if (m_shutdown) {
        m_workStatus = WORK_IDLE;
        return;
    }
    const auto maxQueue = m_config->m_maxQueueSize;
    const bool overflow = maxQueue != 0 && m_queue.size() >= maxQueue;
    // While the file cannot be written, the queue goes to the network and
    // recovery goes on resending; the store is tried again after a second.
    const bool storeBlocked = m_storeFailing && std::chrono::steady_clock::now() < m_storeRetryAt;
    switch (m_status.load()) {
        case STATUS_NORMAL:
            if (m_queue.empty()) {
                m_workStatus = WORK_IDLE;
            } else if (overflow && !storeBlocked) {
                LOG4CPLUS_ERROR(logger(), prefix() << "Maximum queue size exceeded - failing over to disk");
                resetNoLock(false);
                m_failoverTime = httpSenderNow();
                m_status = STATUS_RECOVERY;
                storeNoLock();
            } else {
                m_workStatus = WORK_QUEUE;
                m_request = m_queue.front();
                if (m_retryLater) {
                    // back-off after a response asking to retry
                    m_retryLater = false;
                    const std::uint64_t streak = m_numErrors - m_errorsAtLastSuccess;
                    const auto wait =
                        std::max<std::uint64_t>(std::min<std::uint64_t>(streak, 30), m_retryAfter);
                    postAfter(static_cast<std::uint32_t>(wait), [](Connection& c) { c.sendRequest(); });
                } else {
                    post([](Connection& c) { c.sendRequest(); });
                }
            }
            break;
        case STATUS_FAILOVER:
            if (m_queue.empty()) {
                m_workStatus = WORK_IDLE;
            } else {
                storeNoLock();
            }
            break;
        case STATUS_RECOVERY:
            if (storeBlocked) {
                m_workStatus = WORK_RECOVERY;
                post([](Connection& c) { c.readFromFailoverFile(); });
            } else if (m_workStatus == WORK_QUEUE) {
                if (!m_queue.empty() && overflow) {
                    m_request = m_queue.front();
                    post([](Connection& c) { c.saveRequest(); });
                } else {
                    m_workStatus = WORK_RECOVERY;
                    post([](Connection& c) { c.readFromFailoverFile(); });
                }
            } else if (m_queue.empty()) {
                m_workStatus = WORK_RECOVERY;
                post([](Connection& c) { c.readFromFailoverFile(); });
            } else {
                storeNoLock();
            }
            break;
    }
}

void HTTPRequestSender::Connection::consume() {
    std::unique_lock lock(m_mutex);
    bool savePos = false;
    if (m_workStatus == WORK_QUEUE) {
        if (!m_queue.empty()) m_queue.pop_front();
        m_headFailures = 0;
        if (m_pendingFull && m_queue.size() < m_config->m_maxPendingRequests / 2) {
            m_pendingFull = false;
            LOG4CPLUS_ERROR(logger(), prefix() << "Request queue has room again - " << m_numDropped.load()
                                               << " requests dropped so far");
        }
    } else if (m_workStatus == WORK_RECOVERY) {
        m_recoveryPos = m_recordEnd;
        m_recordFailures = 0;
        // Progress is written often enough that a crash resends little (at
        // most 100 requests or one second of replay), rarely enough that the
        // position file does not set the replay rate.
        const auto now = std::chrono::steady_clock::now();
        if (++m_unsavedAnswers >= 100 || now - m_lastPosSave >= std::chrono::seconds(1)) {
            savePos = true;
            m_unsavedAnswers = 0;
            m_lastPosSave = now;
        }
    }
    if (savePos) {
        // no step is in flight and work is not idle: send() only queues meanwhile
        const std::uint64_t pos = m_recoveryPos;
        lock.unlock();
        saveRecoveryPosAt(pos);
        lock.lock();
    }
    processNoLock();
}

void HTTPRequestSender::Connection::saveRequest() {
    request_ptr req;
    {
        std::lock_guard lock(m_mutex);
        req = m_request;
    }
    // The file belongs to the step in flight: it is opened and written without
    // the mutex, so that send() never waits for the disk.
    bool stored = false;
    bool open = m_fileOpen;
    if (!open) {
        std::uint64_t position = 0;
        open = openFailoverFile(position);
        if (open) {
            std::lock_guard lock(m_mutex);
            m_recoveryPos = position;
        }
    }
    if (open) stored = req && !writeRecord(*req);
    {
        std::lock_guard lock(m_mutex);
        if (!stored) {
            // The request stays queued (the queue is bounded) and the store is
            // tried again; meanwhile recovery resends what the file holds.
            if (!m_storeFailing)
                LOG4CPLUS_ERROR(logger(), prefix()
                                              << "Unable to write request to failover file - kept in memory");
            m_storeFailing = true;
            m_storeRetryAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            processNoLock();
            return;
        }
        if (m_storeFailing) {
            m_storeFailing = false;
            LOG4CPLUS_WARN(logger(), prefix() << "Writing to failover file again");
        }
    }
    LOG4CPLUS_DEBUG(logger(), prefix() << "Saved request to failover file");
    consume();
}

void HTTPRequestSender::Connection::readFromFailoverFile() {
    std::uint64_t next = 0, pos = 0;
    bool damaged = false;
    error_code ec;
    {
        std::lock_guard lock(m_mutex);
        pos = m_recoveryPos;
    }
    const std::uint64_t size = m_failoverSize;
    if (size <= pos) {
        // read, closed and removed without the mutex: this step owns the file
        LOG4CPLUS_WARN(logger(), prefix() << "Failover recovery complete");
        closeFailoverFile();
        removeFailoverFiles();
        std::lock_guard lock(m_mutex);
        m_failoverTime = 0;
        m_status = STATUS_NORMAL;
        m_recoveryPos = 0;
        m_failoverSize = 0;
        m_recordFailures = 0;
        processNoLock();
        return;
    }
    request_ptr read;
    ec = readRecord(pos, size, read, next, damaged);
    {
        std::lock_guard lock(m_mutex);
        if (read) m_request = read;
        if (ec && damaged) {
            // Skip what cannot be read; readable records keep their order.
            LOG4CPLUS_ERROR(logger(), prefix() << "Error reading failover file: " << ec.message()
                                               << " - skipped damaged record at offset " << m_recoveryPos
                                               << " (" << (next - m_recoveryPos) << " bytes)");
            ++m_numErrors;
            m_errorsAtLastSuccess = m_numErrors;
            m_recoveryPos = next;
            m_recordFailures = 0;
            saveRecoveryPos();
            processNoLock();
            return;
        }
        if (ec) {
            LOG4CPLUS_ERROR(logger(), prefix() << "Error reading failover file: " << ec.message());
            m_status = STATUS_FAILOVER;
            m_failoverTime = httpSenderNow();
            saveRecoveryPos();
            processNoLock();
            return;
        }
        m_recordEnd = next;
        // credentials are not stored on disk; the owner's current ones go back on
        for (const auto& [name, value] : m_config->getCredentialHeaders())
            if (!m_request->has_header(name)) m_request->add_header(name, value);
    }
    LOG4CPLUS_DEBUG(logger(), prefix() << "Retrieved request from failover file");
    sendRequest();
}

bool HTTPRequestSender::Connection::isTimeToReconnect() {
    std::lock_guard lock(m_mutex);
    if (m_config->m_maxLifetime == 0 || !m_tcpConn->is_open() || m_lastConnect.is_not_a_date_time())
        return false;
    const auto age = (boost::posix_time::microsec_clock::universal_time() - m_lastConnect).total_seconds();
    if (age <= static_cast<long>(m_config->m_maxLifetime)) return false;
    LOG4CPLUS_INFO(logger(), prefix() << "Closing old connection, age = " << age);
    resetNoLock(true);
    return true;
}

void HTTPRequestSender::Connection::sendRequest() {
    if (!transport()->is_open() || isTimeToReconnect()) {
        connect();
    } else {
        sendRequestConnected();
    }
}

void HTTPRequestSender::Connection::connect() {
    std::string host;
    std::uint16_t port;
    dozi::tcp::connection_ptr conn;
    {
        std::lock_guard lock(m_mutex);
        if (!m_config->m_proxyServer.empty()) {
            host = m_config->m_proxyServer;
            port = m_config->m_proxyPort;
        } else {
            const Target t = target();
            host = t.host;
            port = t.port;
        }
        conn = m_tcpConn;
    }
    auto self = Self(shared_from_this());
    if (httpSenderIsDottedAddress(host)) {
        error_code ec;
        const auto addr = boost::asio::ip::make_address_v4(host, ec);
        if (ec) {
            handleError(ec, "TCP connection failed");
            return;
        }
        connectTo({addr, port}, [self](const error_code& ec) {
            if (auto s = self.lock()) s->handleError(ec, "TCP connection failed");
        });
        return;
    }
    // Resolved asynchronously, bounded by IoTimeout, so that a slow resolver
    // never holds a scheduler thread.
    setBusy();
    {
        std::lock_guard lock(m_mutex);
        m_resolveTimer.expires_after(std::chrono::seconds(m_config->m_ioTimeout));
        m_resolveTimer.async_wait([self](const error_code& ec) {
            if (ec) return;
            if (auto s = self.lock()) {
                std::lock_guard lock(s->m_mutex);
                s->m_resolver.cancel();
            }
        });
        m_resolver.async_resolve(
            boost::asio::ip::tcp::v4(), host, std::to_string(port),
            boost::asio::ip::tcp::resolver::numeric_service,
            [self, host](const error_code& ec, boost::asio::ip::tcp::resolver::results_type results) {
                auto s = self.lock();
                if (!s) return;
                {
                    std::lock_guard lock(s->m_mutex);
                    s->m_resolveTimer.cancel();
                }
                s->clearBusy();
                if (ec || results.empty()) {
                    s->handleError(ec ? ec : boost::asio::error::host_not_found,
                                   "DNS lookup failed for \"" + host + "\"");
                    return;
                }
                auto list = std::make_shared<std::vector<boost::asio::ip::tcp::endpoint>>();
                for (const auto& r : results) list->push_back(r.endpoint());
                s->connectResolved(list, 0, boost::asio::error::host_not_found);
            });
    }
}

void HTTPRequestSender::Connection::connectResolved(
    const std::shared_ptr<const std::vector<boost::asio::ip::tcp::endpoint>>& list, std::size_t index,
    const error_code& last) {
    if (index >= list->size()) {
        handleError(last, "TCP connection failed");
        return;
    }
    if (index > 0) {
        std::lock_guard lock(m_mutex);
        resetNoLock(true);
    }
    connectTo((*list)[index], [self = Self(shared_from_this()), list, index](const error_code& ec) {
        auto s = self.lock();
        if (!s) return;
        if (ec == boost::asio::error::operation_aborted) {
            s->handleError(ec, "TCP connection failed");
        } else {
            s->connectResolved(list, index + 1, ec);
        }
    });
}

void HTTPRequestSender::Connection::connectTo(const boost::asio::ip::tcp::endpoint& ep,
                                              std::function<void(const error_code&)> failed) {
    LOG4CPLUS_DEBUG(logger(), prefix() << "Attempting connection to " << ep);
    auto conn = transport();
    conn->set_connect_timeout(std::chrono::seconds(m_config->m_ioTimeout));
    conn->set_read_timeout(std::chrono::seconds(m_config->m_ioTimeout));
    setBusy();
    auto self = Self(shared_from_this());
    conn->async_connect(ep, [self, conn, failed = std::move(failed)](const error_code& ec) {
        auto s = self.lock();
        if (!s) return;
        s->clearBusy();
        if (ec) {
            failed(ec);
            return;
        }
        s->connected(conn);
    });
}

void HTTPRequestSender::Connection::connected(const dozi::tcp::connection_ptr& conn) {
    Target t;
    bool proxy;
    {
        std::lock_guard lock(m_mutex);
        conn->set_lifecycle(dozi::tcp::connection::LIFECYCLE_KEEPALIVE);
        m_lastConnect = boost::posix_time::microsec_clock::universal_time();
        t = target();
        proxy = !m_config->m_proxyServer.empty();
    }
    if (!t.ssl) {
        LOG4CPLUS_INFO(logger(), prefix() << "Connection established to " << conn->get_remote_endpoint());
        sendRequestConnected();
        return;
    }
    if (!proxy) {
        handshake(conn);
        return;
    }
    auto connectReq = std::make_shared<request>(t.host + ":" + std::to_string(t.port));
    connectReq->set_method("CONNECT");
    connectReq->add_header("User-Agent", "Ondrell/8.1.1");
    connectReq->add_header("Host", t.host);
    connectReq->add_header("Proxy-Connection", "keep-alive");
    setBusy();
    auto self = Self(shared_from_this());
    auto writer = dozi::http::request_writer::create(conn, connectReq);
    writer->send([self, conn, connectReq](const error_code& ec, std::size_t) {
        auto s = self.lock();
        if (!s) return;
        s->clearBusy();
        if (ec) {
            s->handleError(ec, "Error sending proxy request");
            return;
        }
        s->setBusy();
        auto reader = dozi::http::response_reader::create(
            conn, *connectReq,
            [self, conn](const response_ptr& res, const dozi::tcp::connection_ptr&, const error_code& ec) {
                auto s = self.lock();
                if (!s) return;
                s->clearBusy();
                if (ec || !res || res->get_status_code() != 200) {
                    s->handleError(ec ? ec : make_error_code(boost::system::errc::connection_refused),
                                   "Unable to establish SSL proxy connection");
                    return;
                }
                conn->set_lifecycle(dozi::tcp::connection::LIFECYCLE_KEEPALIVE);
                s->handshake(conn);
            });
        reader->set_headers_only(true);
        reader->receive();
    });
}

void HTTPRequestSender::Connection::handshake(const dozi::tcp::connection_ptr& conn) {
    {
        std::lock_guard lock(m_mutex);
        conn->set_server_name(target().host);
    }
    setBusy();
    auto self = Self(shared_from_this());
    conn->async_handshake_client([self, conn](const error_code& ec) {
        auto s = self.lock();
        if (!s) return;
        s->clearBusy();
        if (ec) {
            s->handleError(ec, "SSL handshake failed");
            return;
        }
        LOG4CPLUS_INFO(s->logger(), s->prefix()
                                        << "SSL connection established to " << conn->get_remote_endpoint());
        s->sendRequestConnected();
    });
}

std::string HTTPRequestSender::Connection::getURLString(const request& req) const {
    const std::string& resource = req.get_resource();
    std::string url;
    if (boost::istarts_with(resource, "http://") || boost::istarts_with(resource, "https://")) {
        url = resource;
    } else {
        const Target t = target();
        url = t.ssl ? "https://" : "http://";
        std::string host = t.host;
        if (host.empty() && m_tcpConn->is_open()) host = m_tcpConn->get_remote_ip().to_string();
        if (host.empty()) host = req.get_header("Host");
        url += host;
        if (t.port != (t.ssl ? DEFAULT_HTTPS_PORT : DEFAULT_HTTP_PORT)) url += ":" + std::to_string(t.port);
        url += resource;
    }
    if (!req.get_query_string().empty()) url += "?" + req.get_query_string();
    return url;
}

void HTTPRequestSender::Connection::sendRequestConnected() {
    dozi::tcp::connection_ptr conn;
    request_ptr req;
    {
        std::lock_guard lock(m_mutex);
        conn = m_tcpConn;
        req = m_request;
        const Target t = target();
        // Host names the server this request goes to: its host alone, as
        // uploads carry it; a redirect target as its Location named it.
        std::string host = t.host;
        if (m_redirectCount != 0 && t.port != (t.ssl ? DEFAULT_HTTPS_PORT : DEFAULT_HTTP_PORT))
            host += ":" + std::to_string(t.port);
        req->change_header("Host", host);
        if (!m_config->m_proxyServer.empty() && !t.ssl &&
            !boost::istarts_with(req->get_resource(), "http://")) {
            req->change_header("Proxy-Connection", "keep-alive");
            req->change_resource(getURLString(*req));
            req->set_query_string("");
        }
        conn->set_lifecycle(dozi::tcp::connection::LIFECYCLE_KEEPALIVE);
    }
    if (!conn->is_open()) {
        handleDroppedConnection(boost::asio::error::not_connected, "Error sending HTTP request");
        return;
    }
    LOG4CPLUS_DEBUG(logger(), prefix() << "Sending HTTP request");
    setBusy();
    auto self = Self(shared_from_this());
    auto writer = dozi::http::request_writer::create(conn, req);
    writer->send([self, conn, req](const error_code& ec, std::size_t) {
        auto s = self.lock();
        if (!s) return;
        s->clearBusy();
        if (ec) {
            s->handleDroppedConnection(ec, "Error sending HTTP request");
            return;
        }
        LOG4CPLUS_DEBUG(s->logger(), s->prefix() << "Reading HTTP response");
        s->setBusy();
        auto reader = dozi::http::response_reader::create(
            conn, *req,
            [self](const response_ptr& res, const dozi::tcp::connection_ptr&, const error_code& ec) {
                if (auto s = self.lock()) s->checkResponse(res, ec);
            });
        reader->receive();
    });
}

namespace {

struct HttpSenderLocation {
    bool ssl;
    std::string host;
    std::uint16_t port;
    std::string path;
    std::string query;
};

bool httpSenderParseLocation(const std::string& text, HttpSenderLocation& out) {
    std::string_view rest(text);
    if (boost::istarts_with(rest, "https://")) {
        out.ssl = true;
        rest.remove_prefix(8);
    } else if (boost::istarts_with(rest, "http://")) {
        out.ssl = false;
        rest.remove_prefix(7);
    } else {
        return false;
    }
    if (const std::size_t hash = rest.find('#'); hash != rest.npos) rest = rest.substr(0, hash);
    const std::size_t hostEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, hostEnd);
    rest = hostEnd == rest.npos ? std::string_view() : rest.substr(hostEnd);
    out.port = out.ssl ? 443 : 80;
    if (const std::size_t colon = authority.find(':'); colon != authority.npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (!httpSenderIsDigits(port) || port.size() > 5) return false;
        const unsigned long p = std::stoul(std::string(port));
        if (p == 0 || p > 65535) return false;
        out.port = static_cast<std::uint16_t>(p);
        authority = authority.substr(0, colon);
    }
    if (authority.empty() || authority.find_first_of("@ ") != authority.npos) return false;
    out.host = std::string(authority);
    const std::size_t q = rest.find('?');
    out.path = std::string(rest.substr(0, q));
    if (out.path.empty()) out.path = "/";
    out.query = q == rest.npos ? std::string() : std::string(rest.substr(q + 1));
    return true;
}

}  // namespace

void HTTPRequestSender::Connection::checkResponse(const response_ptr& res, const error_code& ec) {
    clearBusy();
    if (ec || !res) {
        handleDroppedConnection(ec ? ec : make_error_code(boost::system::errc::io_error),
                                "Error reading HTTP response");
        return;
    }
    request_ptr req;
    {
        std::lock_guard lock(m_mutex);
        req = m_request;
    }
    const unsigned status = res->get_status_code();
    if (status >= 300 && status <= 399 && status != 304) {
        if (m_config->getLogLevel() >= 2) m_config->saveToDebugLog(*req, *res);
        std::unique_lock lock(m_mutex);
        const Target before = target();
        if (++m_redirectCount > m_config->m_maxRedirects) {
            lock.unlock();
            LOG4CPLUS_WARN(logger(), prefix() << "Maximum number of redirects exceeded");
            handleError();
            return;
        }
        const std::string location = res->get_header("Location");
        HttpSenderLocation loc;
        if (!httpSenderParseLocation(location, loc)) {
            lock.unlock();
            LOG4CPLUS_WARN(logger(), prefix() << "Invalid redirect Location: " << location);
            handleError();
            return;
        }
        // credentials never go to another host or over plain HTTP after TLS
        if (!boost::iequals(before.host, loc.host) || (before.ssl && !loc.ssl)) {
            bool has = false;
            for (const char* c : HTTP_SENDER_CREDENTIAL_HEADERS) has = has || req->has_header(c);
            if (has) {
                auto copy = std::make_shared<request>(*req);
                for (const char* c : HTTP_SENDER_CREDENTIAL_HEADERS) copy->delete_header(c);
                m_request = req = copy;
            }
        }
        m_redirectHost = loc.host;
        m_redirectPort = loc.port;
        m_redirectSsl = loc.ssl;
        LOG4CPLUS_INFO(logger(), "(#" << m_id << ")x Automatically handling redirected request");
        req->change_resource(loc.path);
        req->set_query_string(loc.query);
        req->delete_header("Proxy-Connection");
        resetNoLock(true);
        lock.unlock();
        connect();
        return;
    }
    const std::string line = "HTTP request [" +
                             [&] {
                                 std::lock_guard lock(m_mutex);
                                 return getURLString(*req);
                             }() +
                             "] response = " + std::to_string(status) + " " + res->get_status_message() +
                             " " + std::string(res->get_content_view());
    {
        std::lock_guard lock(m_mutex);
        if (boost::iequals(res->get_header("Connection"), "close")) {
            LOG4CPLUS_INFO(logger(), prefix() << "Closing connection per server request");
            resetNoLock(false);
        } else if (m_redirectCount != 0) {
            LOG4CPLUS_INFO(logger(), prefix() << "Closing connection after redirected request");
            resetNoLock(false);
        }
    }
    auto handler = m_config->getResponseHandler();
    if (!handler) throw std::logic_error("HTTPRequestSender: no response handler");
    const bool accepted = handler(req, res);
    const std::uint32_t retryAfter = httpSenderRetryAfter(*res);
    const HttpSenderRefusal refusal = httpSenderRefusalOf(status, retryAfter != 0);
    bool retry = !accepted && refusal != HttpSenderRefusal::Bad && refusal != HttpSenderRefusal::Other;
    std::string setAsideReason;
    if (retry && refusal == HttpSenderRefusal::Failing) {
        // One request the collector always fails on must not hold the ones behind it.
        std::lock_guard lock(m_mutex);
        unsigned& failures = m_workStatus == WORK_RECOVERY ? m_recordFailures : m_headFailures;
        const auto bound = m_config->m_maxRequestAttempts;
        if (++failures >= bound && bound != 0) {
            retry = false;
            setAsideReason = "answered " + std::to_string(status) + " " + std::to_string(failures) + " times";
        }
    } else if (!accepted && refusal == HttpSenderRefusal::Bad) {
        setAsideReason = "refused with " + std::to_string(status) + " " + res->get_status_message();
    }
    if (accepted) {
        LOG4CPLUS_DEBUG(logger(), prefix() << line);
        if (m_config->getLogLevel() >= 2) m_config->saveToDebugLog(*req, *res);
    } else {
        LOG4CPLUS_ERROR(logger(), prefix() << line);
        if (m_config->getLogLevel() >= 1) m_config->saveToDebugLog(*req, *res);
    }
    if (retry) {
        // The collector is busy or failing: keep the request and try again
        // later (counted error, back-off, failover after NumRetries).
        {
            std::lock_guard lock(m_mutex);
            ++m_numSent;
            m_droppedOnce = false;
            m_retryLater = true;
            m_retryAfter = retryAfter;
        }
        handleError(true);
        return;
    }
    if (!setAsideReason.empty()) {
        setAside(*req, setAsideReason);
    } else if (!accepted) {
        ++m_numDropped;
    }
    {
        std::lock_guard lock(m_mutex);
        m_retryAfter = 0;
        if (!accepted) {
            resetNoLock(false);
            ++m_numErrors;
        }
        ++m_numSent;
        m_lastActivity = httpSenderNow();
        m_droppedOnce = false;
        m_errorsAtLastSuccess = m_numErrors;
    }
    consume();
}

void HTTPRequestSender::Connection::handleError(const error_code& ec, const std::string& text) {
    LOG4CPLUS_WARN(logger(), prefix() << text << ": " << httpSenderErrorText(ec));
    handleError();
}

void HTTPRequestSender::Connection::handleError(bool delayRetry) {
    std::lock_guard lock(m_mutex);
    resetNoLock(false);
    ++m_numErrors;
    if (m_numErrors - m_errorsAtLastSuccess > m_config->m_numRetries) {
        m_retryLater = false;
        if (m_status != STATUS_NORMAL) {
            LOG4CPLUS_WARN(logger(), prefix() << "Recovery attempt failed");
            m_status = STATUS_FAILOVER;
            m_failoverTime = httpSenderNow();
            saveRecoveryPos();
        } else {
            failOverNoLock("Failing over to disk");
        }
    } else if (!delayRetry) {
        m_retryLater = false;
    }
    m_endpointIndex = static_cast<std::uint16_t>((m_endpointIndex + 1) % m_endpoints.size());
    if (m_status == STATUS_FAILOVER && m_workStatus == WORK_RECOVERY) m_workStatus = WORK_IDLE;
    processNoLock();
}

void HTTPRequestSender::Connection::handleDroppedConnection(const error_code& ec, const std::string& text) {
    std::unique_lock lock(m_mutex);
    if (m_droppedOnce) {
        lock.unlock();
        handleError(ec, text);
        return;
    }
    LOG4CPLUS_INFO(logger(), prefix() << text << ": " << httpSenderErrorText(ec));
    m_droppedOnce = true;
    resetNoLock(false);
    if (m_workStatus == WORK_RECOVERY) {
        // resend the record just read, not the next one
        post([](Connection& c) { c.sendRequest(); });
        return;
    }
    processNoLock();
}

void HTTPRequestSender::Connection::resetNoLock(bool keepRedirect) {
    auto old = m_tcpConn;
    boost::asio::post(old->get_executor(), [old] { old->close(); });
    old->cancel();
    if (!keepRedirect) m_redirectCount = 0;
    m_tcpConn = newTransport();
    m_lastActivity = 0;
}

std::uint16_t HTTPRequestSender::Connection::check(std::time_t now) {
    std::lock_guard lock(m_mutex);
    std::uint64_t r = std::min(m_config->m_ioTimeout,
                               m_config->m_maxIdle == 0 ? m_config->m_ioTimeout : m_config->m_maxIdle);
    const std::time_t busy = m_busySince;
    if (m_status == STATUS_FAILOVER) {
        const std::time_t e = now - m_failoverTime;
        if (e < m_config->m_recoveryInterval) {
            r = std::min<std::uint64_t>(r, m_config->m_recoveryInterval - e);
        } else {
            LOG4CPLUS_INFO(logger(), prefix() << "Attempting failover recovery");
            m_failoverTime = now;
            m_status = m_fileOpen ? STATUS_RECOVERY : STATUS_NORMAL;
            if (m_workStatus == WORK_IDLE) processNoLock();
        }
    } else if (busy != 0) {
        if (now - busy < static_cast<std::time_t>(m_config->m_ioTimeout)) {
            r = std::min<std::uint64_t>(r, m_config->m_ioTimeout - (now - busy));
        } else {
            LOG4CPLUS_WARN(logger(), prefix() << "Resetting blocked connection");
            m_tcpConn->cancel();
            m_resolver.cancel();
        }
    } else if (m_status == STATUS_NORMAL && m_workStatus == WORK_IDLE && m_tcpConn->is_open() &&
               m_config->m_maxIdle != 0 && m_lastActivity != 0) {
        const std::time_t idle = now - m_lastActivity;
        if (idle < static_cast<std::time_t>(m_config->m_maxIdle)) {
            r = std::min<std::uint64_t>(r, m_config->m_maxIdle - idle);
        } else {
            LOG4CPLUS_INFO(logger(), prefix() << "Closing idle connection, age = " << idle);
            resetNoLock(false);
        }
    }
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(r, 65535));
}

void HTTPRequestSender::Connection::scheduleRecovery() {
    std::lock_guard lock(m_mutex);
    if (m_status == STATUS_FAILOVER) m_failoverTime = 0;
}

void HTTPRequestSender::Connection::shutdown() {
    std::lock_guard lock(m_mutex);
    m_shutdown = true;
    if (m_queue.empty()) return;
    // Nothing queued is lost: what was not answered yet waits on disk for the
    // next sender on this data directory.
    if (!m_failoverFile.is_open() && !openFailoverFileNoLock()) {
        LOG4CPLUS_ERROR(logger(),
                        prefix() << "Dropped " << m_queue.size() << " queued requests: no failover file");
        m_queue.clear();
        return;
    }
    std::size_t stored = 0;
    for (const auto& req : m_queue)
        if (!writeRecord(*req)) ++stored;
    LOG4CPLUS_INFO(logger(), prefix() << "Saved " << stored << " queued requests to failover file");
    m_queue.clear();
    if (m_status == STATUS_NORMAL) m_status = STATUS_FAILOVER;
}

void HTTPRequestSender::Connection::emitStats(YajlGen& gen) const {
    std::lock_guard lock(m_mutex);
    YajlGen::validateStatus(yajl_gen_map_open(gen.get()));
    gen.jsonEmit("id", static_cast<int>(m_id));
    const char* status = "closed";
    switch (m_status.load()) {
        case STATUS_NORMAL:
            status = m_tcpConn->is_open() ? "open" : "closed";
            break;
        case STATUS_FAILOVER:
            status = "failover";
            break;
        case STATUS_RECOVERY:
            status = "recovery";
            break;
    }
    gen.jsonEmit("status", status);
    const char* work[] = {"idle", "queue", "recovery"};
    gen.jsonEmit("workStatus", work[m_workStatus.load()]);
    if (m_lastConnect.is_not_a_date_time()) {
        gen.jsonEmit("lastConnect", "0000-00-00T00:00:00Z");
    } else {
        gen.jsonEmit("lastConnect", m_lastConnect);
    }
    const auto ep = m_tcpConn->get_remote_endpoint();
    gen.jsonEmit("endpoint", ep.address().to_string() + ":" + std::to_string(ep.port()));
    gen.jsonEmit("numSent", static_cast<long long>(m_numSent));
    gen.jsonEmit("numErrors", static_cast<long long>(m_numErrors));
    gen.jsonEmit("queueSize", static_cast<long long>(m_queue.size()));
    if (m_status != STATUS_NORMAL) {
        gen.jsonEmit("failoverSize", static_cast<long long>(m_failoverSize.load()));
        gen.jsonEmit("recoveryPos", static_cast<long long>(m_recoveryPos));
    }
    if (m_numSetAside != 0) gen.jsonEmit("setAside", static_cast<long long>(m_numSetAside.load()));
    if (m_numDropped != 0) gen.jsonEmit("dropped", static_cast<long long>(m_numDropped.load()));
    YajlGen::validateStatus(yajl_gen_map_close(gen.get()));
}

void HTTPRequestSender::Connection::addStats(Stats& stats) const {
    std::lock_guard lock(m_mutex);
    stats.requestsSent += m_numSent;
    stats.requestsQueued += m_queue.size();
    stats.numErrors += m_numErrors;
    if (m_tcpConn->is_open()) ++stats.openConnections;
    if (m_queue.size() >= m_config->m_busyQueueSize) ++stats.busyConnections;
    stats.requestsSetAside += m_numSetAside;
    stats.requestsDropped += m_numDropped;
}

// ---- failover files (called with the mutex held, or by the one step in flight)

bool HTTPRequestSender::Connection::openFailoverFile(std::uint64_t& position) {
    if (m_failoverFile.is_open()) m_failoverFile.close();
    m_failoverFile.clear();
    try {
        m_config->createDataDir();
    } catch (const std::exception&) {
        return false;
    }
    const std::string path = getFailoverFile(".log");
    if (httpSenderPrepareOwnerOnly(path))
        m_failoverFile.open(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!m_failoverFile.is_open()) {
        LOG4CPLUS_FATAL(logger(), prefix() << "Unable to open failover file: " << path);
        m_failoverFile.clear();
        return false;
    }
    position = loadRecoveryPos();
    m_failoverFile.seekg(0, std::ios::end);
    const auto end = static_cast<std::uint64_t>(m_failoverFile.tellg());
    if (position > end) position = end;
    m_failoverFile.seekg(static_cast<std::streamoff>(position));
    m_failoverFile.seekp(0, std::ios::end);
    m_failoverSize = end;
    m_fileOpen = true;
    return true;
}

void HTTPRequestSender::Connection::closeFailoverFile() {
    m_fileOpen = false;
    if (m_failoverFile.is_open()) m_failoverFile.close();
    m_failoverFile.clear();
}

std::uint64_t HTTPRequestSender::Connection::loadRecoveryPos() {
    const std::string path = getFailoverFile(".pos");
    std::ifstream in(path);
    if (!in) return 0;
    std::uint64_t pos = 0;
    if (!(in >> pos)) pos = 0;
    LOG4CPLUS_DEBUG(logger(), prefix() << "Loaded recovery position (" << pos << "): " << path);
    return pos;
}

void HTTPRequestSender::Connection::saveRecoveryPos() { saveRecoveryPosAt(m_recoveryPos); }

void HTTPRequestSender::Connection::saveRecoveryPosAt(std::uint64_t position) {
    const std::string path = getFailoverFile(".pos");
    if (position == 0) {
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    try {
        m_config->createDataDir();
    } catch (const std::exception&) {
        return;
    }
    // written beside and renamed, so that a crash never leaves a torn number
    const std::string tmp = path + ".tmp";
    std::ofstream out;
    if (httpSenderPrepareOwnerOnly(tmp)) out.open(tmp, std::ios::out | std::ios::trunc);
    if (out) out << position;
    if (out) out.close();
    std::error_code ec;
    if (!out || (fs::rename(tmp, path, ec), ec)) {
        LOG4CPLUS_ERROR(logger(), prefix() << "Unable to save recovery position: " << path);
        return;
    }
    LOG4CPLUS_DEBUG(logger(), prefix() << "Saved recovery position (" << position << "): " << path);
}

void HTTPRequestSender::Connection::removeFailoverFiles() {
    for (const char* suffix : {".log", ".pos"}) {
        const std::string path = getFailoverFile(suffix);
        std::error_code ec;
        if (!fs::remove(path, ec) && ec)
            LOG4CPLUS_ERROR(logger(), prefix() << "Unable to remove failover file: " << path);
    }
}

Crypto* HTTPRequestSender::Connection::cipher() {
    if (!m_cipher) m_cipher = std::make_unique<Crypto>();  // the installation's key material
    return m_cipher.get();
}

// Runs as the step in flight, without the mutex: the dead-letter file is this step's.
void HTTPRequestSender::Connection::setAside(const request& req, const std::string& reason) {
    const std::string path = getFailoverFile(DEAD_LETTER_SUFFIX);
    std::uint64_t end = 0;
    error_code ec = make_error_code(boost::system::errc::io_error);
    if (!m_deadFile.is_open()) {
        try {
            m_config->createDataDir();
            if (httpSenderPrepareOwnerOnly(path))
                m_deadFile.open(path, std::ios::in | std::ios::out | std::ios::binary);
        } catch (const std::exception&) {
        }
        if (m_deadFile.is_open()) {
            m_deadFile.seekp(0, std::ios::end);
            m_deadSize = static_cast<std::uint64_t>(m_deadFile.tellp());
        }
    }
    // bounded like the failover logs
    const bool full = m_deadSize > m_config->m_maxFailoverSize;
    if (m_deadFile.is_open() && !full) {
        ec = writeRecord(m_deadFile, m_deadSize, req, end);
        if (ec) httpSenderDiscardFailedWrite(m_deadFile, path, m_deadSize);
    }
    if (ec) {
        ++m_numDropped;
        m_deadFile.clear();
        if (!m_deadFullLogged) {
            m_deadFullLogged = true;
            LOG4CPLUS_ERROR(logger(), prefix() << "Unable to set request aside in " << path << " (" << reason
                                               << ") - dropped" << (full ? ": the file is full" : ""));
        }
        return;
    }
    m_deadSize = end;
    m_deadFullLogged = false;
    ++m_numSetAside;
    LOG4CPLUS_ERROR(logger(), prefix()
                                  << "Request " << getURLString(req) << " " << reason << " - set aside in "
                                  << path << " (" << m_numSetAside.load() << " so far)");
}

error_code HTTPRequestSender::Connection::writeRecord(const request& req) {
    std::uint64_t end = 0;
    const std::uint64_t at = m_failoverSize.load();
    const error_code ec = writeRecord(m_failoverFile, at, req, end);
    if (!ec) {
        m_failoverSize = end;
    } else {
        httpSenderDiscardFailedWrite(m_failoverFile, getFailoverFile(".log"), at);
    }
    return ec;
}

error_code HTTPRequestSender::Connection::writeRecord(std::fstream& file, std::uint64_t at,
                                                      const request& original, std::uint64_t& end) {
    const error_code eio = make_error_code(boost::system::errc::io_error);
    // credential headers stay off the disk
    const request* req = &original;
    std::unique_ptr<request> stripped;
    for (const char* c : HTTP_SENDER_CREDENTIAL_HEADERS) {
        if (original.has_header(c)) {
            if (!stripped) stripped = std::make_unique<request>(original);
            stripped->delete_header(c);
        }
    }
    if (stripped) req = stripped.get();
    file.clear();
    file.seekp(static_cast<std::streamoff>(at));
    if (!m_config->m_encryptFailover) {
        error_code ec;
        dozi::http::write_message(file, *req, ec);
        if (ec || !file.flush()) return eio;
    } else {
        std::ostringstream plain;
        error_code ec;
        dozi::http::write_message(plain, *req, ec);
        if (ec) return eio;
        const std::string text = plain.str();
        try {
            m_cipherBuffer.resize(Crypto::getCiphertextBufferSize(text.size()));
            const unsigned long n = cipher()->encrypt(
                m_cipherBuffer.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
            if (n == 0 || n > 0xffffffffUL) throw Crypto::EncryptionFailureException();
            unsigned char header[FAILOVER_HEADER_TOTAL_SIZE];
            std::memcpy(header, FAILOVER_HEADER_BEGIN, 13);
            header[13] = static_cast<unsigned char>(n >> 24);
            header[14] = static_cast<unsigned char>(n >> 16);
            header[15] = static_cast<unsigned char>(n >> 8);
            header[16] = static_cast<unsigned char>(n);
            std::memcpy(header + 17, FAILOVER_HEADER_END, 3);
            file.write(reinterpret_cast<const char*>(header), sizeof(header));
            if (!file) return eio;
            file.write(reinterpret_cast<const char*>(m_cipherBuffer.data()), static_cast<std::streamsize>(n));
            if (!file.flush()) return eio;
        } catch (const Crypto::EncryptionFailureException&) {
            LOG4CPLUS_ERROR(
                logger(),
                prefix() << "EncryptionFailureException Unable to encrypt request to failover file");
            return eio;
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), prefix()
                                          << "UnknownException Unable to encrypt request to failover file: "
                                          << e.what());
            return eio;
        }
    }
    end = static_cast<std::uint64_t>(file.tellp());
    return {};
}

error_code HTTPRequestSender::Connection::readRecord(std::uint64_t pos, std::uint64_t size, request_ptr& out,
                                                     std::uint64_t& next, bool& damaged) {
    std::string problem;
    const error_code ec = m_reader.read(pos, size, out, next, damaged, problem);
    if (!problem.empty()) LOG4CPLUS_ERROR(logger(), prefix() << problem);
    return ec;
}

// ---------------------------------------------------------------------------
// HTTPRequestSender

struct HTTPRequestSender::CheckTimer {
    explicit CheckTimer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

HTTPRequestSender::HTTPRequestSender(const std::string& dataDir, const std::string& host, std::uint16_t port,
                                     bool ssl, xmlNode* configNode, std::uint16_t defaultNumConnections) {
    m_endpoints.push_back(std::make_shared<Endpoint>(host, port, ssl));
    std::uint16_t n = defaultNumConnections;
    httpSenderReadOption("NumConnections", n, configNode);
    init(dataDir, configNode, n == 0 ? 1 : n, 0);
}

HTTPRequestSender::HTTPRequestSender(const std::string& dataDir, const EndpointList& endpoints,
                                     xmlNode* configNode, std::uint16_t defaultNumConnections,
                                     std::uint16_t numThreads)
    : m_endpoints(endpoints) {
    if (m_endpoints.empty()) throw std::invalid_argument("HTTPRequestSender needs at least one endpoint");
    std::uint16_t n = defaultNumConnections;
    httpSenderReadOption("NumConnections", n, configNode);
    if (n < m_endpoints.size()) n = static_cast<std::uint16_t>(m_endpoints.size());
    init(dataDir, configNode, n == 0 ? 1 : n, numThreads == 0 ? 1 : numThreads);
}

void HTTPRequestSender::init(const std::string& dataDir, xmlNode* configNode, std::uint16_t numConnections,
                             std::uint16_t numThreads) {
    m_config = std::make_shared<ConnectionConfig>(dataDir, configNode);
    if (numThreads != 0) m_config->m_numThreads = numThreads;
    m_numConnections = numConnections;
    adoptOrphanedFailoverFiles();
    for (std::uint16_t i = 0; i < numConnections; ++i)
        m_connections.push_back(std::make_shared<Connection>(
            i, m_config, m_endpoints, static_cast<std::uint16_t>(i % m_endpoints.size())));
    auto& scheduler = m_config->getScheduler();
    scheduler.set_num_threads(m_config->m_numThreads);
    scheduler.add_active_user();
    for (auto& c : m_connections) c->start();
    scheduleConnectionCheck(1);
}

namespace {

// Connection number of a "con<n>.log" name; -1 for any other name.
long httpSenderLogNumber(const std::string& name) {
    if (name.size() < 8 || name.compare(0, 3, "con") != 0 || name.compare(name.size() - 4, 4, ".log") != 0)
        return -1;
    const std::string digits = name.substr(3, name.size() - 7);
    if (!httpSenderIsDigits(digits) || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0'))
        return -1;
    return std::stol(digits);
}

}  // namespace

// Logs of connections a smaller NumConnections no longer has are appended,
// from their recovery position on, to the log of a connection that exists,
// which replays them; records are self-delimiting, so they may follow any
// record. Runs before the connections open their files.
void HTTPRequestSender::adoptOrphanedFailoverFiles() {
    const auto logger = m_config->getLogger();
    const fs::path dir = m_config->getDataFilePath("");
    std::error_code ec;
    std::vector<std::pair<long, fs::path>> orphans;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const long n = httpSenderLogNumber(it->path().filename().string());
        if (n >= static_cast<long>(m_numConnections)) orphans.emplace_back(n, it->path());
    }
    std::sort(orphans.begin(), orphans.end());
    for (const auto& [n, log] : orphans) {
        const fs::path pos = dir / ("con" + std::to_string(n) + ".pos");
        std::uint64_t from = 0;
        {
            std::ifstream in(pos);
            if (!(in >> from)) from = 0;
        }
        const auto target = static_cast<std::uint16_t>(n % m_numConnections);
        const std::string into = m_config->getDataFilePath("con" + std::to_string(target) + ".log");
        std::ifstream src(log, std::ios::binary);
        std::fstream dst;
        if (httpSenderPrepareOwnerOnly(into)) dst.open(into, std::ios::in | std::ios::out | std::ios::binary);
        if (!src || !dst) {
            LOG4CPLUS_ERROR(logger, "Unable to replay failover file " << log.string() << " through " << into);
            continue;
        }
        dst.seekp(0, std::ios::end);
        const auto before = static_cast<std::uint64_t>(dst.tellp());
        std::error_code sc;
        const auto size = fs::file_size(log, sc);
        if (!sc && from < size) {
            src.seekg(static_cast<std::streamoff>(from));
            dst << src.rdbuf();  // fails when nothing is copied: there is something
            dst.flush();
        }
        const bool ok = !sc && static_cast<bool>(dst) && !src.bad();
        dst.close();
        if (!ok) {
            std::error_code rc;
            fs::resize_file(into, before, rc);  // the log stays as it was
            LOG4CPLUS_ERROR(logger, "Unable to replay failover file " << log.string() << " through " << into);
            continue;
        }
        std::error_code rc;
        fs::remove(log, rc);
        fs::remove(pos, rc);
        LOG4CPLUS_WARN(logger, "Failover file " << log.string()
                                                << " of a connection that no longer exists is "
                                                << "replayed through connection " << target);
    }
}

HTTPRequestSender::~HTTPRequestSender() {
    {
        auto timer = m_checkTimer;
        if (timer) boost::asio::post(m_config->getIoService(), [timer] { timer->timer.cancel(); });
    }
    auto& scheduler = m_config->getScheduler();
    scheduler.remove_active_user();
    scheduler.shutdown();
    for (auto& c : m_connections) c->shutdown();
    // What this sender lost or set aside, said once at its end.
    Stats stats;
    getStats(stats);
    if (stats.requestsDropped != 0 || stats.requestsSetAside != 0)
        LOG4CPLUS_WARN(m_config->getLogger(),
                       "Request sender stopped: " << stats.requestsDropped << " requests dropped, "
                                                  << stats.requestsSetAside << " set aside since it started");
    m_connections.clear();
    m_checkTimer.reset();
}

void HTTPRequestSender::send(const request_ptr& req) {
    std::uint16_t index = m_nextConnection.load() % m_numConnections;
    const Connection& c = *m_connections[index];
    const ConnectionStatus status = c.m_status.load();
    if (status != STATUS_NORMAL || c.queueSize() >= m_config->m_busyQueueSize)
        index = static_cast<std::uint16_t>((index + 1) % m_numConnections);
    if (isInFailoverOverflow(index)) {
        ++m_droppedForSize;
        m_nextConnection = static_cast<std::uint16_t>((index + 1) % m_numConnections);
        return;
    }
    m_nextConnection = static_cast<std::uint16_t>((index + 1) % m_numConnections);
    m_connections[index]->send(req);
}

std::uint64_t HTTPRequestSender::getNumQueued() const {
    std::uint64_t n = 0;
    for (const auto& c : m_connections) n += c->queueSize();
    return n;
}

void HTTPRequestSender::scheduleRecovery() {
    for (auto& c : m_connections) c->scheduleRecovery();
}

std::uint64_t HTTPRequestSender::getFailoverFileSize() const {
    std::uint64_t n = 0;
    for (const auto& c : m_connections) n += c->m_failoverSize.load();
    return n;
}

bool HTTPRequestSender::isInFailoverOverflow(std::uint16_t n) {
    if (m_connections[n]->m_status.load() != STATUS_NORMAL) {
        if (m_dropping) return true;
        if (getFailoverFileSize() > m_config->m_maxFailoverSize) {
            LOG4CPLUS_ERROR(m_config->getLogger(), "Maximum failover size exceeded - dropping requests");
            m_dropping = true;
            return true;
        }
        return false;
    }
    // A connection that delivers is never made to drop.
    if (m_dropping) {
        for (const auto& c : m_connections)
            if (c->m_status.load() != STATUS_NORMAL) return false;
        if (m_dropping.exchange(false))
            LOG4CPLUS_ERROR(m_config->getLogger(), "Failover - stopped dropping requests");
    }
    return false;
}

HTTPRequestSender::ConnectionStatus HTTPRequestSender::getConnectionStatus(std::uint16_t n) const {
    return m_connections.at(n)->m_status.load();
}

void HTTPRequestSender::scheduleConnectionCheck(std::uint32_t seconds) {
    if (!m_checkTimer) m_checkTimer = std::make_shared<CheckTimer>(m_config->getIoService());
    m_checkTimer->timer.expires_after(std::chrono::seconds(seconds));
    m_checkTimer->timer.async_wait(
        [this, timer = std::weak_ptr<CheckTimer>(m_checkTimer)](const error_code& ec) {
            if (ec || timer.expired()) return;
            checkConnections();
        });
}

void HTTPRequestSender::checkConnections() {
    const auto logger = m_config->getLogger();
    LOG4CPLUS_DEBUG(logger, "Checking connections");
    std::uint32_t n = static_cast<std::uint16_t>(m_config->m_ioTimeout);
    const std::time_t now = httpSenderNow();
    for (auto& c : m_connections) n = std::min<std::uint32_t>(n, c->check(now));
    if (n == 0) n = 1;
    scheduleConnectionCheck(n);
    LOG4CPLUS_DEBUG(logger, "Done checking connections (next in " << n << " seconds)");
}

void HTTPRequestSender::getStats(Stats& stats) const {
    stats = Stats();
    for (const auto& c : m_connections) c->addStats(stats);
    stats.requestsDropped += m_droppedForSize;
}

void HTTPRequestSender::emitStats(YajlGen& gen) const {
    Stats s;
    getStats(s);
    gen.jsonEmit("requestsSent", static_cast<long long>(s.requestsSent));
    gen.jsonEmit("requestsQueued", static_cast<long long>(s.requestsQueued));
    gen.jsonEmit("numErrors", static_cast<long long>(s.numErrors));
    gen.jsonEmit("openConnections", static_cast<int>(s.openConnections));
    gen.jsonEmit("busyConnections", static_cast<int>(s.busyConnections));
}

void HTTPRequestSender::emitConnectionStats(YajlGen& gen) const {
    gen.jsonEmit("connections");
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const auto& c : m_connections) c->emitStats(gen);
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
}

void HTTPRequestSender::writeStats(std::ostream& out) const {
    Stats s;
    getStats(s);
    out << "<RequestsSent>" << s.requestsSent << "</RequestsSent>\n"
        << "<RequestsQueued>" << s.requestsQueued << "</RequestsQueued>\n"
        << "<NumErrors>" << s.numErrors << "</NumErrors>\n"
        << "<OpenConnections>" << s.openConnections << "</OpenConnections>\n"
        << "<BusyConnections>" << s.busyConnections << "</BusyConnections>\n";
}

}  // namespace ferrowind
