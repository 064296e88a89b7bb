// The sender's event path, stream caches, life cycle and configuration pull.
#include <marrowfin/senders/StreamSender.hpp>

#include <ferrowind/Uuid.hpp>
#include <ferrowind/Version.hpp>
#include <ferrowind/VocabularyConfig.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace ferrowind {

const char* const StreamSender::DEFAULT_RESOURCE_PING = "/ping";
const char* const StreamSender::DEFAULT_RESOURCE_VOCAB = "/streams/vocab";
const char* const StreamSender::JSON_CONTENT_TYPE = "application/json";
const char* const StreamSender::RUNNING_ELEMENT_NAME = "Running";
const char* const StreamSender::RUN_MODE = "agentMode";

// ---- ConfigGetter ----

const ConfigGetter::ConfigInfo* ConfigGetter::findConfig(Configs which) const {
    auto it = m_configs.find(which);
    return it == m_configs.end() ? nullptr : &it->second;
}

unsigned short ConfigGetter::getResource(const Configs& which, std::string& out) {
    const ConfigInfo* info = findConfig(which);
    if (!info) return 500;
    switch (info->source) {
        case SOURCE_NONE:
            return 200;
        case SOURCE_FILES:
            return getResourceFileSystem(*info, out);
        case SOURCE_REST:
            return getResourceRest(*info, out);
    }
    return 500;
}

unsigned short ConfigGetter::getResourceRest(ConfigInfo info, std::string& out) {
    RequestFunction& function = m_sources[info.source];
    if (!function) return 500;
    std::string resource = info.location;
    std::string query;
    if (auto q = resource.find('?'); q != std::string::npos) {
        query = resource.substr(q + 1);
        resource.erase(q);
    }
    dozi::http::request request(resource);
    request.set_method("GET");
    request.set_query_string(query);
    dozi::http::response response;
    response.set_status_code(200);
    response.set_status_message("OK");
    function(request, response);
    const std::string_view content = response.get_content_view();
    out.assign(content.substr(0, std::min(content.size(), content.find('\0'))));
    return static_cast<unsigned short>(response.get_status_code());
}

namespace {
// Regular files of a directory whose names do not begin with ".", in name order.
std::vector<std::filesystem::path> configTemplateFiles(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec)) continue;
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool readWholeFile(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}
}  // namespace

unsigned short ConfigGetter::getResourceFileSystem(ConfigInfo info, std::string& out) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(info.location, ec);
    const bool isDir = !ec && std::filesystem::is_directory(dir, ec);
    if (info.kind == KIND_JSON_DIRECTORY) {
        if (!isDir) return 404;
        std::string result = info.as_array ? "[" : "";
        bool first = true;
        for (const auto& file : configTemplateFiles(dir)) {
            std::string text;
            if (!readWholeFile(file, text) || text.empty()) continue;
            if (!first && info.as_array) result += ",";
            result += text;
            first = false;
        }
        if (info.as_array) result += "]";
        out = result;
        return 200;
    }
    if (info.kind == KIND_CONCATENATED) {
        std::string result;
        if (isDir) {
            for (const auto& file : configTemplateFiles(dir)) {
                std::string text;
                if (readWholeFile(file, text)) result += text;
            }
        }
        out = result;
        return 200;
    }
    return 500;
}

// ---- StreamSender ----

bool expiresBefore(const std::shared_ptr<Stream>& a, const std::shared_ptr<Stream>& b) {
    const std::int64_t ea = a->getExpirationTime();
    if (ea == 0) return false;
    const std::int64_t eb = b->getExpirationTime();
    if (eb == 0) return true;
    return ea < eb;
}

StreamSender::StreamSender(int mode, bool useConfigTemplates, const std::string& host, unsigned port,
                           bool encrypted)
    : m_logger(log4cplus::Logger::getInstance("stream.StreamSender")),
      m_resource_ping(DEFAULT_RESOURCE_PING),
      m_resource_vocab(DEFAULT_RESOURCE_VOCAB),
      m_resource_streams(Stream::RESOURCE_STREAMS),
      m_id(Uuid().to_string()),
      m_host(host),
      m_port(static_cast<std::uint16_t>(port)),
      m_data_port(static_cast<std::uint16_t>(port)),
      m_encrypted(encrypted),
      m_data_encrypted(encrypted),
      m_run_mode(mode),
      m_user_agent(std::string("Ondrell/") + MARROWFIN_VERSION),
      m_marrowfin_id(Utilities::getHostName("http")),
      m_groups{"defaultgroup"},
      m_use_config_templates(useConfigTemplates),
      m_config_getter(std::make_shared<ConfigGetter>()),
      m_stream_factory(std::make_shared<StreamFactory>()) {
    m_config_getter->setSource(ConfigGetter::SOURCE_NONE, {});
    m_config_getter->setSource(ConfigGetter::SOURCE_FILES, {});
    m_config_getter->setSource(
        ConfigGetter::SOURCE_REST,
        [this](dozi::http::request& req, dozi::http::response& res) { sendRequest(req, res); });
}

StreamSender::~StreamSender() {
    try {
        stop();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Error while stopping stream sender " << m_id << ": " << e.what());
    }
    if (m_config_node) xmlFreeNodeList(m_config_node);
    m_streams.clear();
    m_request_sender.reset();
}

std::string StreamSender::getFailoverDirectoryName() const {
    auto clean = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '.' || c == '-';
            out += keep ? c : '_';
        }
        return out;
    };
    std::string name = "sender-";
    if (!m_name.empty()) name += clean(m_name) + "-";
    name += clean(m_host) + "-" + std::to_string(m_data_port) + (m_data_encrypted ? "-https" : "-http");
    return name;
}

void StreamSender::process(const EventPtr& event) {
    if (!m_running) return;
    SerializedEvents out;
    for (const StreamPtr& stream : m_streams) {
        const std::size_t count = stream->offer(event, out);
        if (count != 0) {
            sendStreamData(*stream, std::move(out), count);
            out.clear();
        }
    }
}

void StreamSender::popEvents(Stream& stream, bool all) {
    SerializedEvents out;
    const std::size_t count = all ? stream.popAll(out) : stream.pop(out);
    if (count != 0) sendStreamData(stream, std::move(out), count);
}

void StreamSender::checkCacheTimeouts(const boost::posix_time::ptime& now) {
    LOG4CPLUS_DEBUG(m_logger, "Checking cache timeouts");
    for (const StreamPtr& stream : m_streams) {
        if (stream->getMax() != 0 && stream->getCount() > stream->getMax()) {
            popEvents(*stream, false);
            continue;
        }
        const std::int64_t elapsed = (now - stream->getLastFlush()).total_seconds();
        if (elapsed >= static_cast<std::int64_t>(std::max<std::uint16_t>(stream->getInterval(), 1)))
            popEvents(*stream, false);
    }
    LOG4CPLUS_DEBUG(m_logger, "Done checking cache timeouts");
}

std::size_t StreamSender::flushStreams() {
    LOG4CPLUS_DEBUG(m_logger, "Flushing streams");
    for (const StreamPtr& stream : m_streams) popEvents(*stream, true);
    return m_request_sender ? static_cast<std::size_t>(m_request_sender->getNumQueued()) : 0;
}

void StreamSender::updateStreams(StreamCollection& streams) {
    LOG4CPLUS_DEBUG(m_logger, "Updating streams");
    if (m_running) flushStreams();
    m_streams = streams;
}

void StreamSender::expireStreams(const long& now) {
    auto firstLive = std::find_if(m_streams.begin(), m_streams.end(),
                                  [&](const StreamPtr& stream) { return !stream->hasExpired(now); });
    if (firstLive == m_streams.begin()) return;
    // What an expired stream still caches was accepted before it expired.
    if (m_running) {
        for (auto it = m_streams.begin(); it != firstLive; ++it) popEvents(**it, true);
    }
    m_streams.erase(m_streams.begin(), firstLive);
}

void StreamSender::start() {
    if (m_running) return;
    LOG4CPLUS_DEBUG(m_logger, "Starting stream sender");
    initSender();
    m_running = true;
}

void StreamSender::stop() {
    if (!m_running) return;
    LOG4CPLUS_DEBUG(m_logger, "Stopping stream sender");
    m_running = false;
    flushStreams();
    releaseSender();
}

void StreamSender::initSender() {
    const std::string dir = m_config_manager
                                ? m_config_manager->resolveRelativeDataPath(getFailoverDirectoryName())
                                : getFailoverDirectoryName();
    m_request_sender.reset();
    auto sender = std::make_unique<HTTPRequestSender>(dir, m_host, m_data_port, m_data_encrypted,
                                                      m_config_node, m_request_connections);
    sender->getConfig().setLogger(m_logger);
    sender->getConfig().setResponseHandler(
        [this](const dozi::http::request_ptr& req, const dozi::http::response_ptr& res) {
            return handleResponse(req, res);
        });
    // Requests replayed from the failover files get the key again; it is never stored.
    HTTPRequestSender::HeaderList credentials;
    if (!m_forwarding_key.empty())
        credentials.emplace_back("Authorization", "Forwarding " + m_forwarding_key);
    if (!m_id.empty() && !m_key.empty()) credentials.emplace_back("Agent-Key", m_key);
    sender->getConfig().setCredentialHeaders(std::move(credentials));
    m_request_sender = std::move(sender);
}

void StreamSender::releaseSender() { m_request_sender.reset(); }

StreamSender::FailoverBacklog StreamSender::getFailoverBacklog() const {
    FailoverBacklog backlog;
    if (!m_request_sender) return backlog;
    backlog.bytes = m_request_sender->getFailoverFileSize();
    HTTPRequestSender::Stats stats;
    m_request_sender->getStats(stats);
    backlog.requestsSent = stats.requestsSent;
    return backlog;
}

void StreamSender::scheduleRecovery() {
    if (m_running && m_request_sender) m_request_sender->scheduleRecovery();
}

void StreamSender::collectAllTerms(std::set<unsigned long>& terms) const {
    for (const StreamPtr& stream : m_streams) stream->collectAllTerms(terms);
}

void StreamSender::getRequestFileExtractionEventTypes(std::set<unsigned long>& types) const {
    for (const StreamPtr& stream : m_streams)
        if (stream->hasRequestFileExtraction()) types.insert(stream->getEventTermType());
}

void StreamSender::getResponseFileExtractionEventTypes(std::set<unsigned long>& types) const {
    for (const StreamPtr& stream : m_streams)
        if (stream->hasResponseFileExtraction()) types.insert(stream->getEventTermType());
}

void StreamSender::sendStreamData(Stream& stream, SerializedEvents events, std::size_t count) {
    if (events.empty()) return;
    sendStreamData(stream, events.takeBody(), count);
}

void StreamSender::sendStreamData(Stream& stream, std::string body, std::size_t count) {
    const std::size_t bytes = body.size();
    if (!stream.isStatsOnly()) {
        dozi::http::request_ptr request;
        generateRequest(request, stream, std::move(body), count);
        LOG4CPLUS_DEBUG(m_logger, "Sending stream data to " << request->get_resource());
        // Bytes count when the collector accepted them (handleResponse).
        if (m_request_sender) m_request_sender->send(request);
    } else if (std::shared_ptr<TextPool> pool = stream.textPool()) {
        pool->give(std::move(body));
    }
    stream.addRawBytes(bytes);
}

bool StreamSender::handleResponse(const dozi::http::request_ptr& request,
                                  const dozi::http::response_ptr& response) {
    const unsigned status = response ? response->get_status_code() : 0;
    const bool accepted = status == 200 || status == 201 || status == 202;
    if (accepted && request) m_bytes_sent.fetch_add(request->get_content_view().size());
    return accepted;
}

// ---- configuration pull ----

void StreamSender::updateConfigSource() {
    ConfigGetter::ConfigInfo streams, vocab, netflow;
    if (m_use_config_templates) {
        const std::filesystem::path base(m_config_template_location);
        streams = {ConfigGetter::KIND_JSON_DIRECTORY, (base / "streams").string(), true,
                   ConfigGetter::SOURCE_FILES};
        vocab = {ConfigGetter::KIND_NOT_FILES, "", true, ConfigGetter::SOURCE_NONE};
        netflow = {ConfigGetter::KIND_CONCATENATED, (base / "mappings").string(), true,
                   ConfigGetter::SOURCE_FILES};
    } else {
        streams = {ConfigGetter::KIND_JSON_DIRECTORY, m_resource_streams + "?marrowfinId=" + m_marrowfin_id,
                   true, ConfigGetter::SOURCE_REST};
        vocab = {ConfigGetter::KIND_NOT_FILES, m_resource_vocab, true, ConfigGetter::SOURCE_REST};
        netflow = {ConfigGetter::KIND_CONCATENATED, m_resource_netflow, true, ConfigGetter::SOURCE_REST};
    }
    m_config_getter->setConfig(ConfigGetter::STREAMS, streams);
    m_config_getter->setConfig(ConfigGetter::VOCABULARY, vocab);
    m_config_getter->setConfig(ConfigGetter::NETFLOW, netflow);
}

namespace {
const std::string& templateDate() {
    static const std::string date = [] {
        const auto epoch = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
        return std::to_string(
            (boost::posix_time::microsec_clock::universal_time() - epoch).total_microseconds());
    }();
    return date;
}
}  // namespace

bool StreamSender::ping() {
    LOG4CPLUS_DEBUG(m_logger, "Pinging stream sender: " << m_id);
    std::string date;
    std::optional<unsigned char> protocol;
    try {
        if (m_use_config_templates) {
            date = templateDate();
        } else {
            std::string body;
            const unsigned short status = getResource(m_resource_ping, body);
            if (status != 200) throw ResponseStatusException(m_resource_ping, status);
            std::string id, key;
            unsigned char remote = 1;
            parsePingResponse(body, id, key, date, remote);
            protocol = remote;
        }
    } catch (const FatalException&) {
        throw;
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(m_ping_mutex);
            m_last_error_code = -1;
            m_last_error_msg = e.what();
        }
        throw PingException(m_id, e.what());
    }
    std::unique_lock lock(m_ping_mutex);
    m_last_error_code = 0;
    if (protocol) m_remote_protocol = *protocol;
    if (date == m_date_last_updated) {
        m_date_pending.clear();
        lock.unlock();
        LOG4CPLUS_INFO(m_logger, "Successfully pinged server (config up to date): " << m_id);
        return true;
    }
    m_date_pending = date;
    lock.unlock();
    LOG4CPLUS_INFO(m_logger, "Successfully pinged server (config needs update): " << m_id);
    return false;
}

void StreamSender::parsePingResponse(const std::string& body, std::string& id, std::string& key,
                                     std::string& date, unsigned char& protocol) {
    YajlParser parser(body);
    const char* idPath[] = {"id", nullptr};
    const char* keyPath[] = {"key", nullptr};
    const char* datePath[] = {"dateLastUpdated", nullptr};
    const char* protocolPath[] = {"protocol", nullptr};
    YajlParser::getString(id, parser.get(), idPath);
    YajlParser::getString(key, parser.get(), keyPath);
    YajlParser::getString(date, parser.get(), datePath);
    if (date.empty()) {
        date = std::to_string(YajlParser::getInt(parser.get(), datePath));  // throws when not an integer
        if (date.empty()) throw YajlParser::JSONParseException();
    }
    checkPingVersionInfo(parser);
    try {
        protocol = static_cast<unsigned char>(YajlParser::getInt(parser.get(), protocolPath));
    } catch (const YajlParser::JSONParseException&) {
        protocol = 1;
    }
}

void StreamSender::checkRemoteProtocol() const {
    const unsigned protocol = getRemoteProtocol();
    if (protocol >= PROTOCOL_VERSION) return;
    throw RemoteProtocolException(PROTOCOL_VERSION, protocol);
}

void StreamSender::updateConfig(Vocabulary& vocabulary, std::string& /*captureFilter*/) {
    try {
        updateVocabConfig(vocabulary, [this, &vocabulary](xmlNode* nodes, const std::string& text) {
            updateVocabularyConfig(nodes, text, vocabulary);
        });
    } catch (const std::exception& e) {
        throw VocabConfigException(m_id, e.what());
    }
    updateStreamConfig(vocabulary);
    // Only now is the source's date applied: a failed pull is tried again.
    std::lock_guard lock(m_ping_mutex);
    if (!m_date_pending.empty()) {
        m_date_last_updated = m_date_pending;
        m_date_pending.clear();
    }
}

void StreamSender::updateVocabConfig(Vocabulary& vocabulary, const ConfigUpdateFunction& function) {
    (void)vocabulary;
    std::string text;
    const unsigned short status = m_config_getter->getResource(ConfigGetter::VOCABULARY, text);
    if (status == 200 && text.empty()) return;
    if (status != 200) {
        const ConfigGetter::ConfigInfo* info = m_config_getter->findConfig(ConfigGetter::VOCABULARY);
        LOG4CPLUS_ERROR(m_logger, "Bad response status from " << (info ? info->location : std::string())
                                                              << " (" << status << ")");
    }
    xmlNode* nodes = ConfigManager::createResourceConfig("Vocabulary", text.data(), text.size());
    std::unique_ptr<xmlNode, void (*)(xmlNode*)> owner(nodes, [](xmlNode* n) {
        if (n) xmlFreeNodeList(n);
    });
    function(nodes, text);
}

void StreamSender::updateVocabularyConfig(xmlNode* nodes, const std::string& /*text*/,
                                          Vocabulary& vocabulary) {
    VocabularyConfig::parseConfig(vocabulary, nodes, false);
}

void StreamSender::updateStreamConfig(Vocabulary& vocabulary) {
    try {
        std::string text;
        const unsigned short status = m_config_getter->getResource(ConfigGetter::STREAMS, text);
        if (status != 200) {
            const ConfigGetter::ConfigInfo* info = m_config_getter->findConfig(ConfigGetter::STREAMS);
            throw ResponseStatusException(info ? info->location : std::string(), status);
        }
        parseStreamConfig(text, vocabulary);
    } catch (const StreamConfigException&) {
        throw;
    } catch (const std::exception& e) {
        throw StreamConfigException("sender=" + m_id, e.what());
    }
}

void StreamSender::parseStreamConfig(const std::string& json, const Vocabulary& vocabulary) {
    YajlParser parser(json);
    if (!YAJL_IS_ARRAY(parser.get())) throw YajlParser::JSONParseException();
    StreamCollection streams;
    parseStreamConfig(parser.get(), vocabulary, streams);
    updateStreams(streams);
}

void StreamSender::parseStreamConfig(yajl_val array, const Vocabulary& vocabulary, StreamCollection& out) {
    out.clear();
    m_num_packet_streams = 0;
    std::vector<std::string> groups = m_groups;
    std::uint64_t packetStreams = 0;
    // A template's streams are files of their own: one that cannot be read is
    // refused alone, unless none can be.
    std::optional<StreamConfigException> firstRefused;
    for (std::size_t i = 0; i < array->u.array.len; ++i) {
        yajl_val entry = array->u.array.values[i];
        const char* groupsPath[] = {"marrowfin_groups", nullptr};
        yajl_val groupsValue = yajl_tree_get(entry, groupsPath, yajl_t_array);
        if (groupsValue) {
            std::vector<std::string> next;
            for (std::size_t g = 0; g < groupsValue->u.array.len; ++g) {
                yajl_val item = groupsValue->u.array.values[g];
                if (!YAJL_IS_STRING(item)) throw YajlParser::JSONParseException();
                next.emplace_back(YAJL_GET_STRING(item));
            }
            groups = std::move(next);
        }
        const char* enabledPath[] = {"enabled", nullptr};
        if (YAJL_IS_FALSE(yajl_tree_get(entry, enabledPath, yajl_t_any))) continue;
        const std::string kind = StreamFactory::kindOf(entry);
        if (kind == "binary") checkRemoteProtocol();
        StreamFactory::Options options;
        options.agg_output_flag = m_agg_output_flag;
        StreamPtr stream = m_stream_factory->create(kind, options);
        if (!stream) {
            const char* typePath[] = {"streamType", nullptr};
            std::string type;
            YajlParser::getString(type, entry, typePath);
            throw InvalidStreamTypeException(type);
        }
        try {
            stream->parseConfig(entry, vocabulary);
        } catch (const std::exception& e) {
            if (stream->getId().empty() && !m_use_config_templates) throw;
            StreamConfigException refused("stream=" + stream->getId(), e.what());
            if (!m_use_config_templates) throw refused;
            LOG4CPLUS_ERROR(m_logger, "Stream refused: " << refused.what());
            if (!firstRefused) firstRefused = refused;
            continue;
        }
        if (kind == StreamFactory::PACKET_STREAM_KIND) ++packetStreams;
        out.push_back(stream);
    }
    if (out.empty() && firstRefused) throw *firstRefused;
    std::sort(out.begin(), out.end(), expiresBefore);
    // Applied only when the whole list was read.
    m_groups = std::move(groups);
    m_num_packet_streams = packetStreams;
}

void StreamSender::updateNetFlowConfig(const Vocabulary& /*vocabulary*/, std::string& out) {
    if (!m_netflow_config_enabled) return;
    const ConfigGetter::ConfigInfo* info = m_config_getter->findConfig(ConfigGetter::NETFLOW);
    // Only the indexer senders' sources serve NetFlow definitions; a request
    // for an empty resource would be malformed and fail at every reload.
    if (info && info->source == ConfigGetter::SOURCE_REST && info->location.empty()) {
        LOG4CPLUS_DEBUG(m_logger, "No NetFlow configuration resource for stream sender " << m_id);
        return;
    }
    const unsigned short status = m_config_getter->getResource(ConfigGetter::NETFLOW, out);
    if (status == 200) return;
    info = m_config_getter->findConfig(ConfigGetter::NETFLOW);
    LOG4CPLUS_ERROR(m_logger, "Bad response status from " << (info ? info->location : std::string()) << " ("
                                                          << status << ")");
}

void StreamSender::updateReactorConfig(const Vocabulary& vocabulary, Reactor& reactor, xmlNode* config,
                                       std::string& lastApplied) {
    std::unique_ptr<xmlNode, void (*)(xmlNode*)> owner(config, [](xmlNode* n) {
        if (n) xmlFreeNodeList(n);
    });
    std::ostringstream text;
    ConfigManager::writeBeginFwConfigXML(text);
    ConfigManager::writeConfigXML(text, config, false);
    ConfigManager::writeEndFwConfigXML(text);
    if (text.str() == lastApplied) return;
    reactor.setConfig(vocabulary, config ? config->children : nullptr);
    lastApplied = text.str();
}

void StreamSender::generateDefaultFilter(std::string& filter) {
    if (!filter.empty()) filter += " and ";
    filter += "not (host " + m_host + " and port " + std::to_string(m_port) + ")";
}

}  // namespace ferrowind
