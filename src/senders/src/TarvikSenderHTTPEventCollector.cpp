// Uploads to the indexers' HTTP event collector, the indexer list and the
// collector token.
#include <marrowfin/senders/TarvikSenderHTTPEventCollector.hpp>

#include <ferrowind/Version.hpp>

#include <dozi/algorithm.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <yajl/yajl_gen.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <cstring>

namespace ferrowind {

const char* const TarvikSenderHTTPEventCollector::RESOURCE_INDEXERS = "indexers";
const char* const TarvikSenderHTTPEventCollector::RESOURCE_EVENT_COLLECTOR = "/services/collector/event";
const char* const TarvikSenderHTTPEventCollector::HEADER_APP_NAME = "__tarvik_app_name";
const char* const TarvikSenderHTTPEventCollector::HEADER_APP_VERSION = "__tarvik_app_version";
const char* const TarvikSenderHTTPEventCollector::TELEMETRY_APP_NAME = "Ondrell";
const char* const TarvikSenderHTTPEventCollector::ALLOW_PLAIN_HTTP_OPTION =
    "HttpEventCollectorAllowPlainHttp";

namespace hec_detail {

const char* const MISSING_TOKEN =
    "HTTP Event Collector token is not configured with Ondrell App nor in marrowfin.conf file; cannot send "
    "events "
    "to Tarvik";

std::string generatedText(YajlGen& gen) {
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    return std::string(reinterpret_cast<const char*>(buf), len);
}

std::int64_t steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Joins texts into newline-terminated batches below `limit` bytes; a text of
// the limit or more travels alone.
template <class Texts, class Get, class Send>
void batchTexts(const Texts& texts, std::uint32_t limit, Get get, Send send) {
    std::string batch;
    std::size_t count = 0;
    for (const auto& item : texts) {
        const std::string_view text = get(item);
        if (text.size() + batch.size() >= limit && !batch.empty()) {
            send(batch, count);
            batch.clear();
            count = 0;
        }
        batch += text;
        batch += '\n';
        ++count;
    }
    if (!batch.empty()) send(batch, count);
}

}  // namespace hec_detail

TarvikSenderHTTPEventCollector::TarvikSenderHTTPEventCollector(int mode, bool localConfig)
    : TarvikSender(mode, localConfig) {
    m_logger = log4cplus::Logger::getInstance("stream.TarvikSenderHTTPEventCollector");
    setResourceBase(DEFAULT_RESOURCE_BASE);
}

TarvikSenderHTTPEventCollector::~TarvikSenderHTTPEventCollector() {
    try {
        stop();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Error while stopping stream sender " << m_id << ": " << e.what());
    }
    std::lock_guard lock(m_held_mutex);
    if (!m_held.empty())
        LOG4CPLUS_ERROR(m_logger, "Discarding "
                                      << m_held.size()
                                      << " uploads held for want of an indexer or a collector token");
}

void TarvikSenderHTTPEventCollector::setResourceBase(const std::string& base) {
    TarvikSender::setResourceBase(base);
    m_resource_indexers = base + RESOURCE_INDEXERS;
}

void TarvikSenderHTTPEventCollector::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    TarvikSender::setConfig(vocabulary, config);
    if (!m_tarvik_host.empty()) m_encoded_host = encodeQueryValue(m_tarvik_host);
    std::string text;
    if (m_use_config_templates) {
        checkTemplateLocation();
    } else {
        std::string location;
        if (!ConfigManager::getConfigOption("OndrellAppLocation", location, config))
            throw MissingAppLocationException();
        std::string token;
        const bool hasToken = ConfigManager::getConfigOption("AuthToken", token, config);
        if (!parseOndrellAppLocation(location, hasToken)) throw InvalidAppLocationException();
        if (hasToken) updateAuthToken(token);
    }
    if (ConfigManager::getConfigOption("HttpEventCollectorChannelID", m_channel_id, config))
        LOG4CPLUS_DEBUG(m_logger, "HEC Channel-ID is set to: " << m_channel_id);
    if (!ConfigManager::getConfigOption("HTTPRequestSenderThreads", m_sender_threads, config))
        m_sender_threads = 1;
    if (!ConfigManager::getConfigOption("HTTPRequestSenderConnections", m_sender_connections, config))
        m_sender_connections = HTTPRequestSender::DEFAULT_NUM_CONNECTIONS;
    if (!ConfigManager::getConfigOption("HTTPRequestSenderMaxContentLength", m_max_content_length, config))
        m_max_content_length = DEFAULT_MAX_CONTENT_LENGTH;
    if (ConfigManager::getConfigOption("MarrowfinId", text, config)) m_marrowfin_id = text;
    if (!ConfigManager::getConfigOption("HttpEventCollectorToken", m_collector_token, config))
        m_collector_token.clear();
    m_token_from_config = !m_collector_token.empty();
    m_allow_plain_http = ConfigManager::getConfigOption(ALLOW_PLAIN_HTTP_OPTION, text, config) &&
                         (text == "true" || text == "1");
    ConfigGetter::ConfigInfo indexers;
    if (m_use_config_templates) {
        parseIndexersConfig(config);
    } else {
        indexers = {ConfigGetter::KIND_NOT_FILES,
                    m_resource_indexers + "?marrowfinId=" + encodeQueryValue(m_marrowfin_id), true,
                    ConfigGetter::SOURCE_REST};
    }
    m_config_getter->setConfig(ConfigGetter::INDEXERS, indexers);
    updateConfigSource();
}

void TarvikSenderHTTPEventCollector::parseIndexersConfig(xmlNode* config) {
    for (xmlNode* node = config; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE ||
            std::strcmp(reinterpret_cast<const char*>(node->name), "Indexer") != 0)
            continue;
        std::string uri;
        if (ConfigManager::getConfigOption("Uri", uri, node->children)) updateIndexerEndpoints(uri);
    }
}

void TarvikSenderHTTPEventCollector::updateConfig(Vocabulary& vocabulary, std::string& captureFilter) {
    std::string body;
    if (getIndexersConfig(body)) updateIndexers(body);
    TarvikSender::updateConfig(vocabulary, captureFilter);
}

bool TarvikSenderHTTPEventCollector::getIndexersConfig(std::string& body) {
    LOG4CPLUS_DEBUG(m_logger, "getIndexersConfig getting indexers configuration: " << m_id);
    const unsigned short status = m_config_getter->getResource(ConfigGetter::INDEXERS, body);
    if (status != 200) {
        const ConfigGetter::ConfigInfo* info = m_config_getter->findConfig(ConfigGetter::INDEXERS);
        throw ResponseStatusException(info ? info->location : m_resource_indexers, status);
    }
    return !body.empty() && body != m_last_indexers_response;
}

bool TarvikSenderHTTPEventCollector::updateIndexers(const std::string& body) {
    LOG4CPLUS_DEBUG(m_logger, "updateIndexers updating indexers: " << m_id);
    bool changed = false;
    if (!parseIndexersResponse(body, changed)) return false;
    m_last_indexers_response = body;
    for (const StreamPtr& stream : m_streams) stream->setHeaderMeta(m_header_meta);
    if (changed) {
        // The request sender's queue goes to its failover files, which the
        // new one (same data directory) sends on: nothing queued is lost.
        stop();
        start();
    } else if (m_request_sender) {
        m_request_sender->getConfig().setCredentialHeaders(
            {{"Authorization", "Tarvik " + m_collector_token}});
        releaseHeld();
    }
    return true;
}

bool TarvikSenderHTTPEventCollector::parseIndexersResponse(const std::string& body, bool& changed) {
    YajlParser parser(body);
    if (!m_token_from_config) {
        const char* tokenPath[] = {"token", nullptr};
        std::string token;
        YajlParser::getString(token, parser.get(), tokenPath);
        if (!token.empty()) m_collector_token = token;
    }
    if (m_collector_token.empty()) throw MissingTarvikTokenException(hec_detail::MISSING_TOKEN);
    const char* metaPath[] = {"headerMeta", nullptr};
    m_header_meta = YAJL_IS_TRUE(yajl_tree_get(parser.get(), metaPath, yajl_t_any));
    std::vector<std::string> collectors;
    const char* collectorsPath[] = {"collectors", nullptr};
    YajlParser::getStringArray(collectors, parser.get(), collectorsPath);
    if (collectors.empty()) {
        LOG4CPLUS_ERROR(m_logger, "Failed to parse indexers response");
        return false;
    }
    changed = isIndexersUpdated(collectors);
    if (changed) {
        m_endpoints.clear();
        for (const std::string& uri : collectors) updateIndexerEndpoints(uri);
    }
    return true;
}

bool TarvikSenderHTTPEventCollector::isIndexersUpdated(const std::vector<std::string>& uris) const {
    if (uris.size() != m_endpoints.size()) return true;
    std::vector<std::string> current;
    for (const EndpointPtr& e : m_endpoints) current.push_back(endpointUri(*e));
    for (const std::string& uri : uris) {
        auto it = std::find(current.begin(), current.end(), uri);
        if (it == current.end()) return true;
        current.erase(it);
    }
    return false;
}

bool TarvikSenderHTTPEventCollector::updateIndexerEndpoints(const std::string& uri) {
    Location loc;
    if (!splitLocation(uri, loc)) {
        LOG4CPLUS_ERROR(m_logger, "Failed to parse indexer endpoint " << uri);
        return false;
    }
    if (loc.scheme != "https" && loc.scheme != "http") {
        LOG4CPLUS_ERROR(m_logger, "Invalid protocol for indexer endpoint " << loc.scheme);
        return false;
    }
    if (loc.host.empty()) {
        LOG4CPLUS_ERROR(m_logger, "Invalid host name for indexer endpoint " << loc.host);
        return false;
    }
    if (loc.port == 0) {
        LOG4CPLUS_ERROR(m_logger, "Invalid port number for indexer endpoint " << loc.port);
        return false;
    }
    const bool https = loc.scheme == "https";
    if (!https) {
        if (!m_allow_plain_http) {
            LOG4CPLUS_ERROR(m_logger, "Refusing indexer endpoint "
                                          << uri
                                          << ": the collector token would travel unencrypted; set "
                                             "httpEventCollectorAllowPlainHttp = true in marrowfin.conf to "
                                             "allow it");
            return false;
        }
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            LOG4CPLUS_WARN(m_logger, "Sending the collector token over plain HTTP to "
                                         << uri << " as httpEventCollectorAllowPlainHttp allows");
    }
    m_endpoints.push_back(std::make_shared<Endpoint>(loc.host, loc.port, https));
    return true;
}

std::string TarvikSenderHTTPEventCollector::endpointUri(const Endpoint& endpoint) {
    std::string uri = endpoint.ssl ? "https://" : "http://";
    uri += endpoint.host;
    if (endpoint.port != (endpoint.ssl ? 443 : 80)) uri += ":" + std::to_string(endpoint.port);
    return uri;
}

void TarvikSenderHTTPEventCollector::initSender() {
    const std::string dir = m_config_manager
                                ? m_config_manager->resolveRelativeDataPath(getFailoverDirectoryName())
                                : getFailoverDirectoryName();
    m_request_sender.reset();
    // Without a collector nothing is built: uploads wait rather than go to the App's host.
    if (m_run_mode != 1 /* independent agent */ || m_endpoints.empty()) return;
    auto sender = std::make_unique<HTTPRequestSender>(dir, m_endpoints, m_config_node, m_sender_connections,
                                                      m_sender_threads);
    sender->getConfig().setLogger(m_logger);
    sender->getConfig().setResponseHandler(
        [this](const dozi::http::request_ptr& req, const dozi::http::response_ptr& res) {
            return handleResponse(req, res);
        });
    if (!m_collector_token.empty())
        sender->getConfig().setCredentialHeaders({{"Authorization", "Tarvik " + m_collector_token}});
    m_request_sender = std::move(sender);
    releaseHeld();
}

bool TarvikSenderHTTPEventCollector::canUpload() const {
    return m_request_sender && !m_endpoints.empty() && !m_collector_token.empty();
}

void TarvikSenderHTTPEventCollector::releaseHeld() {
    if (!canUpload()) return;
    std::deque<dozi::http::request_ptr> held;
    {
        std::lock_guard lock(m_held_mutex);
        held.swap(m_held);
    }
    if (held.empty()) return;
    LOG4CPLUS_INFO(m_logger, "Sending " << held.size() << " held uploads");
    for (const auto& request : held) {
        request->change_header("Authorization", "Tarvik " + m_collector_token);
        m_request_sender->send(request);
    }
}

void TarvikSenderHTTPEventCollector::queueUpload(const dozi::http::request_ptr& request) {
    if (canUpload()) {
        m_request_sender->send(request);
        return;
    }
    std::lock_guard lock(m_held_mutex);
    bool dropped = false;
    if (m_held.size() < MAX_HELD_REQUESTS) {
        m_held.push_back(request);
    } else {
        ++m_held_dropped;
        dropped = true;
    }
    const std::int64_t now = hec_detail::steadySeconds();
    if (m_held_last_report != 0 && now - m_held_last_report < 10) return;
    m_held_last_report = now;
    if (m_collector_token.empty())
        LOG4CPLUS_ERROR(m_logger, hec_detail::MISSING_TOKEN << "; " << m_held.size() << " uploads held");
    else
        LOG4CPLUS_WARN(m_logger, "No indexer is known yet; " << m_held.size() << " uploads held");
    if (dropped || m_held_dropped != 0) {
        LOG4CPLUS_ERROR(m_logger, "Dropped " << m_held_dropped << " uploads: at most " << MAX_HELD_REQUESTS
                                             << " are held");
        m_held_dropped = 0;
    }
}

std::size_t TarvikSenderHTTPEventCollector::getNumHeld() const {
    std::lock_guard lock(m_held_mutex);
    return m_held.size();
}

void TarvikSenderHTTPEventCollector::addCredentials(dozi::http::request& request) {
    if (!m_collector_token.empty()) request.change_header("Authorization", "Tarvik " + m_collector_token);
}

void TarvikSenderHTTPEventCollector::completeRequest(dozi::http::request_ptr& request,
                                                     const std::string& source, const std::string& sourcetype,
                                                     const std::string& index) const {
    request->change_resource(RESOURCE_EVENT_COLLECTOR);
    std::string query;
    auto add = [&query](const char* key, const std::string& value) {
        if (value.empty()) return;
        if (!query.empty()) query += '&';
        query += key;
        query += '=';
        query += value;
    };
    add("index", encodeQueryValue(index));
    add("host", m_encoded_host);
    add("source", encodeQueryValue(source));
    add("sourcetype", encodeQueryValue(sourcetype));
    request->set_query_string(query);
    if (!m_channel_id.empty()) request->change_header("X-Tarvik-Request-Channel", m_channel_id);
    request->change_header(HEADER_APP_NAME, TELEMETRY_APP_NAME);
    request->change_header(HEADER_APP_VERSION, MARROWFIN_VERSION);
}

void TarvikSenderHTTPEventCollector::customizeRequest(dozi::http::request_ptr& request,
                                                      const Stream& stream) {
    completeRequest(request, stream.getSource(), stream.getSourcetype(),
                    stream.getIndex().empty() ? m_default_index : stream.getIndex());
}

void TarvikSenderHTTPEventCollector::uploadBatch(Stream& stream, std::string body, std::size_t count) {
    const std::size_t bytes = body.size();
    if (!stream.isStatsOnly()) {
        dozi::http::request_ptr request;
        generateRequest(request, stream, std::move(body), count);
        queueUpload(request);
    } else if (std::shared_ptr<TextPool> pool = stream.textPool()) {
        pool->give(std::move(body));
    }
    stream.addRawBytes(bytes);
}

void TarvikSenderHTTPEventCollector::sendStreamData(Stream& stream, SerializedEvents events,
                                                    std::size_t count) {
    LOG4CPLUS_DEBUG(m_logger, "Sending << " << events.size() << " events");
    if (events.empty()) return;
    // A batch within the limit is already the text batchTexts would join.
    if (events.size() == 1) {
        uploadBatch(stream, events.takeBody(), count);
        return;
    }
    if (events.text().size() <= m_max_content_length) {
        const std::size_t documents = events.size();
        uploadBatch(stream, events.takeBody(), documents);
        return;
    }
    hec_detail::batchTexts(
        events, m_max_content_length, [](const SerializedEvent& e) { return e.m_json; },
        [&](const std::string& batch, std::size_t batchCount) {
            LOG4CPLUS_DEBUG(m_logger, "Flushing << " << batch.size() << " bytes batch");
            uploadBatch(stream, batch, batchCount);
        });
    if (std::shared_ptr<TextPool> pool = stream.textPool()) pool->give(events.takeBody());
}

std::uint64_t TarvikSenderHTTPEventCollector::sendInternalData(const std::string& name,
                                                               const std::string& data,
                                                               const boost::posix_time::ptime& /*time*/) {
    if (!m_running) return 0;
    dozi::http::request_ptr request;
    generateRequest(request, RESOURCE_EVENT_COLLECTOR, data, true, 0);
    completeRequest(request, "stream", Stream::STREAM_COLON_STR + name, "_internal");
    LOG4CPLUS_DEBUG(m_logger, "Sending internal data to " << request->get_resource());
    const std::uint64_t length = request->get_content_view().size();
    queueUpload(request);
    return length;
}

std::uint64_t TarvikSenderHTTPEventCollector::sendStatsData(const boost::posix_time::ptime& now) {
    YajlGen gen;
    YajlGen::validateStatus(gen.mapOpen());
    if (!m_header_meta) {
        gen.jsonEmit("index", "_internal");
        gen.jsonEmit("source", "stream");
        gen.jsonEmit("sourcetype", "stream:stats");
        if (!m_tarvik_host.empty()) gen.jsonEmit("host", m_tarvik_host);
    }
    gen.jsonEmit("event");
    YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit(RUN_MODE, m_run_mode);
    if (m_config_manager) m_config_manager->emitStats(gen, false);
    YajlGen::validateStatus(gen.mapClose());
    YajlGen::validateStatus(gen.mapClose());
    return sendInternalData("stats", hec_detail::generatedText(gen), now);
}

std::uint64_t TarvikSenderHTTPEventCollector::sendLogData(const boost::posix_time::ptime& now,
                                                          const std::vector<std::string>& records) {
    std::uint64_t bytes = 0;
    hec_detail::batchTexts(
        records, m_max_content_length, [](const std::string& r) { return std::string_view(r); },
        [&](const std::string& batch, std::size_t) { bytes += sendInternalData("log", batch, now); });
    return bytes;
}

void TarvikSenderHTTPEventCollector::updateStreams(StreamCollection& streams) {
    for (const StreamPtr& stream : streams) {
        stream->setHttpInputFormat(true);
        stream->setHeaderMeta(m_header_meta);
        stream->setHost(m_tarvik_host);
        stream->setDefaultIndex(m_default_index);
        stream->setCompressed(true);
    }
    TarvikSender::updateStreams(streams);
}

void TarvikSenderHTTPEventCollector::generateDefaultFilter(std::string& filter) {
    TarvikSender::generateDefaultFilter(filter);
    for (const EndpointPtr& endpoint : m_endpoints) {
        // The App names the collectors: a text that is no host would change
        // what the operator's filter says.
        if (!isFilterHost(endpoint->host)) {
            LOG4CPLUS_ERROR(m_logger, "Collector host refused for the capture filter: \""
                                          << dozi::algorithm::url_encode(endpoint->host) << '"');
            continue;
        }
        if (!filter.empty()) filter += " and ";
        filter += "not (host " + endpoint->host + " and port " + std::to_string(endpoint->port) + ")";
    }
}

void TarvikSenderHTTPEventCollector::emitConfigSenderNoMap(YajlGen& gen) const {
    gen.jsonEmit("indexers");
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const EndpointPtr& endpoint : m_endpoints) gen.jsonEmit(endpointUri(*endpoint).c_str());
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
}

}  // namespace ferrowind
