// Construction, configuration, start and ordered shutdown of the controller.
#include <marrowfin/CaptureServer.hpp>

#include "LocalInterface.hpp"
#include "SenderSet.hpp"

#include <marrowfin/ChildProcess.hpp>
#include <marrowfin/LogConfig.hpp>

#include <sniffer/CaptureVariant.hpp>
#include <sniffer/PcapNetworkCapture.hpp>

#include <ferrowind/VocabularyManager.hpp>
#include <ferrowind/keystore/Crypto.hpp>
#include <ferrowind/keystore/KeyStore.hpp>
#include <ferrowind/keystore/PrivateFile.hpp>

#include <dozi/process.hpp>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace ferrowind::capture {

static_assert(CaptureServer::STREAM_SENDER_INTERVAL == SenderSet::TIMER_INTERVAL);

namespace {

std::string normalDirectory(const std::string& dir) {
    std::string trimmed = dir;
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    fs::path normal = fs::absolute(fs::path(trimmed)).lexically_normal();
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal.string();
}

CaptureRunMode runModeOf(bool independentAgent, bool modularInput) {
    if (independentAgent) return CAPTURE_RUN_MODE_INDEPENDENT_AGENT;
    return modularInput ? CAPTURE_RUN_MODE_MODULAR_INPUT : CAPTURE_RUN_MODE_OTHER;
}

// stdout carries the events of an input module.
void removeStdoutAppenders() {
    for (const char* name : {"dozi", "config", "stream"}) {
        // Removing an appender a logger does not have makes log4cplus warn on stderr.
        log4cplus::Logger logger = log4cplus::Logger::getInstance(name);
        if (logger.getAppender("stdout") != nullptr) logger.removeAppender("stdout");
    }
}

// An unsigned decimal number no larger than `max`, without sign or blanks
// (boost::lexical_cast would turn "-1" into the largest value).
bool parseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

}  // namespace

CaptureServer::CaptureServer(const std::string& defaultConfigDir, bool independentAgent, bool modularInput)
    : ConfigManager((fs::path(normalDirectory(defaultConfigDir)) / "placeholder").string()),
      m_default_config_dir(normalDirectory(defaultConfigDir)),
      // Throws DefaultConfigDirectoryException when the directory is not one.
      m_assembly(m_default_config_dir, runModeOf(independentAgent, modularInput)),
      m_web_server(m_web_scheduler, DEFAULT_PORT),
      m_run_mode(runModeOf(independentAgent, modularInput)) {
    setLogger(log4cplus::Logger::getInstance("stream.CaptureServer"));
    if (m_run_mode == CAPTURE_RUN_MODE_MODULAR_INPUT) removeStdoutAppenders();
    resetDataDirectory();

    // The installation's key material lives beside its key store.
    Crypto::setKeyMaterialFile(KeyStore::getKeyMaterialFile(KeyStore::getKeyStoreDirectory(getConfigFile())));

    const LogConfig logConfig(m_run_mode);
    logConfig.applyLogConfigFile(resolveRelativeLocalPath(DEFAULT_LOG_CONFIG_FILE),
                                 resolveRelativeDefaultPath(DEFAULT_LOG_CONFIG_FILE));

    m_scripts_directory = m_assembly.m_scripts_directory;
    m_scheduler.set_num_threads(SCHEDULER_THREADS);
    m_web_scheduler.set_num_threads(2);

    m_key_store_service.create("KeyStoreService");
    m_file_service.create("FileService");
    m_stream_service.create("StreamService");
    m_sniffer_reactor.create("SnifferReactor");
    m_netflow_manager.create("NetflowManager");

    m_sender_set = std::make_unique<SenderSet>(
        m_mutex, m_scheduler, m_logger,
        SenderSet::ControllerState{
            [this] { return m_started; },
            [this] {
                const bool offline = !m_pcap_files.empty() || !m_pcap_dirs.empty();
                return offline && m_capture_started && !m_sniffer_reactor->isRunning();
            },
            [this](const SenderSet::ConfigChange& change) {
                applySenderConfig(change.streamCount, change.packetStreamCount, change.packetStreams,
                                  change.terms, change.requestTypes, change.responseTypes);
            },
            [this] { return !m_pcap_files.empty() || !m_pcap_dirs.empty(); },
            [this] { return !m_pcap_dirs.empty(); },
            [this](const std::vector<std::string>& errors) { return offlineRunStalled(errors); },
            [this] { return m_sniffer_reactor->pendingDeliveries(); }});
    m_sender_set->setIndexerRefresh(m_run_mode == CAPTURE_RUN_MODE_INDEPENDENT_AGENT);
    m_netflow_manager->addConnection("CaptureServer", [this](EventPtr event) { processEvent(event); });
    m_sniffer_reactor->addConnection("CaptureServer", [this](EventPtr event) { processEvent(event); });

    m_local_interface = std::make_unique<LocalInterface>(LocalInterface::ControllerView{
        *this, m_mutex, m_sniffer_config, m_protocol_config, *m_sniffer_reactor, *m_key_store_service,
        streamService(), *m_sender_set, m_run_mode, m_logger});
    m_web_server.set_max_content_length(MAX_REQUEST_CONTENT);
    m_local_interface->addResources(m_web_server);
    // Static files take no body: the fallback reads no more than a query.
    m_web_server.add_resource(
        "", [this](const auto& req, const auto& conn) { (*m_file_service)(req, conn); },
        LocalAccess::QUERY_BODY_MAX);
    m_web_server.add_redirect("", "/index.html");
    m_web_server.add_redirect("/ping", "/streams/ping");
}

CaptureServer::~CaptureServer() {
    try {
        LOG4CPLUS_DEBUG(m_logger, "Shutting down capture server");
        m_stream_service->stop();
        m_file_service->stop();
        m_key_store_service->stop();
        // The web threads end before the controller's lock is taken: a
        // request waiting for that lock can then never hold up the exit.
        m_web_server.stop(false);
        m_web_scheduler.shutdown();

        std::unique_lock lock(m_mutex);
        m_netflow_manager->stop();
        m_started = false;
        m_sender_set->stopTimer(lock);
        m_sniffer_reactor->stop();
        m_sender_set->stopAll(lock);
        if (m_scheduler_user) m_scheduler.remove_active_user();
        m_scheduler.shutdown();
        components::PacketSender::shutdown();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Error while shutting down capture server: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(m_logger, "Unknown error while shutting down capture server");
    }
}

void CaptureServer::setProductTemplateEnabledFlag() {
    m_assembly.setProductTemplateEnabledFlag();
    m_product_template_enabled = m_assembly.m_product_template_enabled;
}

components::SnifferReactor& CaptureServer::snifferReactor() const {
    auto* reactor = dynamic_cast<components::SnifferReactor*>(m_sniffer_reactor.get());
    if (reactor == nullptr)
        DOZI_THROW_EXCEPTION(ferrowind::Exception("SnifferReactor plugin has an unexpected type"));
    return *reactor;
}

// ---------------------------------------------------------------- configure

void CaptureServer::configure() {
    if (m_config_node != nullptr) return;
    std::unique_lock lock(m_mutex);

    // Dedicated capture is decided before anything else is read, so that the
    // program taking over reads standard input itself.
    {
        FlatConfig conf;
        m_assembly.getConfigFromConfFiles(conf, ConfigAssembly::MARROWFIN_CONF_NAME);
        const XmlNodeHolder node = ConfigAssembly::createXmlConfigNode(conf);
        bool dedicated = false;
        getConfigOption(CAPTURE_MODE_ELEMENT_NAME, dedicated, node->children);
        if (dedicated) {
            if (sniffer::haveDpdk()) {
                launchRestoreInterfaces();
            } else {
                launchDedicatedCaptureMode();
            }
        }
    }

    // A capture file that cannot be read ends the run here, as tcpdump does,
    // rather than leave the agent waiting for a capture that never starts.
    for (const std::string& file : m_pcap_files) {
        const std::string reason = PcapNetworkDevice::unreadableReason(file);
        if (reason.empty()) continue;
        LOG4CPLUS_ERROR(m_logger, "Error opening pcap file: " << file);
        DOZI_THROW_EXCEPTION(UnreadableCaptureException(
            file, reason == "it is a directory"
                      ? reason + "; read the pcap files in it with --pcapdir " + file
                      : reason));
    }

    m_assembly.m_config_overrides = m_config_overrides;
    m_assembly.m_product_template_enabled = m_product_template_enabled;
    const FlatConfig config = m_assembly.assembleFlatConfig();
    m_modular_input_config = m_assembly.m_modular_input_config;

    XmlNodeHolder root = ConfigAssembly::createXmlConfigNode(config);
    m_config_doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (m_config_doc == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
    xmlDocSetRootElement(m_config_doc, root.release());
    m_config_node = xmlDocGetRootElement(m_config_doc);

    // Nothing may go on with an identity that was meant to be given up.
    runAsUserGroup();
    bool loweringFailed = false;
    if (m_run_mode == CAPTURE_RUN_MODE_MODULAR_INPUT && ::getuid() != ::geteuid()) {
        loweringFailed = ::seteuid(::getuid()) != 0 || ::geteuid() != ::getuid();
    }

    fs::create_directories(resolveRelativeLocalPath("./"));

    std::string value;
    if (getConfigOption(LOG_CONFIG_ELEMENT_NAME, value, m_config_node->children) &&
        value != DEFAULT_LOG_CONFIG_FILE) {
        if (fs::path(value).has_root_directory()) {
            // The user's own file: read, never rewritten.
            LogConfig(m_run_mode)
                .applyUserLogConfigFile(value, resolveRelativeLocalPath(fs::path(value).filename().string()));
        } else {
            LogConfig(m_run_mode)
                .applyLogConfigFile(resolveRelativeLocalPath(value), resolveRelativeDefaultPath(value));
        }
    }

    {
        std::string defaultPath;
        std::string localPath;
        if (!getConfigOption(DEFAULT_VOCABULARY_PATH_ELEMENT_NAME, defaultPath, m_config_node->children))
            defaultPath = VocabularyManager::VOCABULARIES_DIRECTORY_NAME;
        if (!getConfigOption(LOCAL_VOCABULARY_PATH_ELEMENT_NAME, localPath, m_config_node->children))
            localPath = VocabularyManager::VOCABULARIES_DIRECTORY_NAME;
        // Reading the vocabularies is the longest step of the configuration,
        // and nothing up to the senders' first pings needs them: they are
        // read on a thread of their own meanwhile, which also frees their
        // files' documents after handing the vocabulary over.
        auto load = [global = resolveRelativeDefaultPath(defaultPath),
                     local = resolveRelativeLocalPath(localPath)](auto& promise) {
            try {
                VocabularyManager manager;
                manager.loadVocabularies(global, local);
                promise.set_value(manager.getVocabulary());
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        };
        xmlInitParser();  // before two threads use the parser
        auto promise = std::make_shared<std::promise<std::shared_ptr<Vocabulary>>>();
        m_vocabulary_loading = promise->get_future();
        try {
            m_vocabulary_thread = std::jthread([load, promise] { load(*promise); });
        } catch (const std::system_error&) {
            load(*promise);
        }
    }

    SenderMap senders;
    try {
        readControllerOptions(loweringFailed);
        snifferReactor().setScriptsDirectory(m_scripts_directory);
        snifferReactor().setMode(m_config_node);
        createProtocolPlugin();
        senders = createSenders(config);
        awaitVocabulary();
    } catch (...) {
        // The vocabularies were read first: their error is the one reported.
        if (m_vocabulary_loading.valid()) awaitVocabulary();
        throw;
    }
    m_sender_set->setPullTargets(
        SenderSet::PullTargets{m_vocabulary.get(), &m_capture_filter, &m_netflow_conf_text});
    m_sender_set->replace(lock, std::move(senders));
    LOG4CPLUS_INFO(m_logger, "Default configuration directory: " << m_default_config_dir);
}

Vocabulary& CaptureServer::awaitVocabulary() {
    if (m_vocabulary_loading.valid()) m_vocabulary = m_vocabulary_loading.get();
    return *m_vocabulary;
}

void CaptureServer::readControllerOptions(bool loweringFailed) {
    xmlNode* options = m_config_node->children;
    std::string value;

    std::uint32_t pingInterval = components::StreamSender::DEFAULT_PING_INTERVAL;
    getConfigOption(PING_INTERVAL_ELEMENT_NAME, pingInterval, options);
    m_sender_set->setPingInterval(pingInterval);

    m_port = 0;
    if (getConfigOption(PORT_ELEMENT_NAME, value, options)) {
        // A TCP port: larger numbers would silently become another port.
        std::uint64_t port = 0;
        if (!parseUnsigned(value, 65535, port))
            DOZI_THROW_EXCEPTION(InvalidConfigParamValueException(PORT_ELEMENT_NAME, value));
        m_port = static_cast<std::uint32_t>(port);
    }

    m_ip_addr.clear();
    if (getConfigOption(IPADDR_ELEMENT_NAME, value, options)) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(value, ec);
        if (ec) DOZI_THROW_EXCEPTION(InvalidConfigParamValueException(IPADDR_ELEMENT_NAME, value));
        m_ip_addr = value;
    }

    // Forwarding instances have no login: their posts are taken from
    // loopback and from the addresses named here only.
    std::set<boost::asio::ip::address> postAddresses;
    if (getConfigOption(STREAM_POST_ADDRESSES_ELEMENT_NAME, value, options)) {
        std::replace(value.begin(), value.end(), ',', ' ');
        std::istringstream words(value);
        for (std::string word; words >> word;) {
            boost::system::error_code ec;
            const auto address = boost::asio::ip::make_address(word, ec);
            if (ec)
                DOZI_THROW_EXCEPTION(
                    InvalidConfigParamValueException(STREAM_POST_ADDRESSES_ELEMENT_NAME, word));
            postAddresses.insert(address);
        }
    }
    streamService().setAllowedPostAddresses(std::move(postAddresses));

    m_packet_sender_queue_size = DEFAULT_PACKET_SENDER_QUEUE_SIZE;
    if (getConfigOption(PACKET_SENDER_QUEUE_SIZE_ELEMENT_NAME, value, options)) {
        std::uint64_t size = 0;
        if (!parseUnsigned(value, UINT32_MAX, size))
            DOZI_THROW_EXCEPTION(
                InvalidConfigParamValueException(PACKET_SENDER_QUEUE_SIZE_ELEMENT_NAME, value));
        m_packet_sender_queue_size = static_cast<std::uint32_t>(size);
    }

    getConfigOption(FILE_SERVER_MOUNT_POINT_ELEMENT_NAME, m_file_server_mount_point, options);
    getConfigOption(FILE_SERVER_ID_ELEMENT_NAME, m_file_server_id, options);
    if (!m_file_server_mount_point.empty() && m_file_server_id.empty())
        DOZI_THROW_EXCEPTION(InvalidConfigParamValueException(FILE_SERVER_ID_ELEMENT_NAME, ""));

    m_stream_receiver_wait = DEFAULT_STREAM_RECEIVER_WAIT;
    if (getConfigOption(STREAM_RECEIVER_WAIT_ELEMENT_NAME, value, options)) {
        std::uint64_t seconds = 0;
        if (!parseUnsigned(value, 86400, seconds))
            DOZI_THROW_EXCEPTION(InvalidConfigParamValueException(STREAM_RECEIVER_WAIT_ELEMENT_NAME, value));
        m_stream_receiver_wait = static_cast<std::uint32_t>(seconds);
    }

    m_ssl_key_file.clear();
    if (getConfigOption(SSL_KEY_ELEMENT_NAME, value, options))
        m_ssl_key_file = resolveRelativeLocalPath(value);

    std::string dataDirectory;
    if (!getConfigOption(DATA_DIRECTORY_ELEMENT_NAME, dataDirectory, options))
        dataDirectory = DEFAULT_DATA_DIRECTORY;
    dataDirectory = resolveRelativePath(getConfigFile(), dataDirectory);
    std::error_code ec;
    fs::create_directories(dataDirectory, ec);
    verifyDirectory(DATA_DIRECTORY_ELEMENT_NAME, dataDirectory);
    setDataDirectory(dataDirectory);
    LOG4CPLUS_INFO(m_logger, "Found " << DATA_DIRECTORY_ELEMENT_NAME << ": " << dataDirectory);

    if (!getConfigOption(UI_DIRECTORY_ELEMENT_NAME, m_ui_directory, options))
        m_ui_directory = DEFAULT_UI_DIRECTORY;
    verifyDirectory(UI_DIRECTORY_ELEMENT_NAME, m_ui_directory);
    LOG4CPLUS_INFO(m_logger, "Found " << UI_DIRECTORY_ELEMENT_NAME << ": " << m_ui_directory);

    if (loweringFailed) LOG4CPLUS_WARN(m_logger, "Failed to lower user privileges ");
}

void CaptureServer::createProtocolPlugin() {
    std::string protocol;
    getConfigOption(PROTOCOL_ELEMENT_NAME, protocol, m_config_node->children);
    m_protocol_type = (protocol == "http" || protocol == "HTTPProtocol") ? "HTTPProtocol" : "L3ProtocolProxy";
    m_protocol.create(m_protocol_type);
    m_protocol->setId(m_protocol_type);
    m_protocol->setConfigManager(*this);
}

CaptureServer::StreamSenderPtr CaptureServer::readModularInputConfig(const FlatConfig& config) {
    if (m_modular_input_config.empty())
        m_modular_input_config = ConfigAssembly::getModularInputConfigFromStdin();
    auto sender =
        std::make_shared<components::TarvikSenderModularInput>(m_run_mode, m_product_template_enabled);
    sender->setConfigManager(*this);
    sender->setScheduler(m_scheduler);
    // Reading files, a full output queue holds up the processors: nothing is dropped.
    sender->setFileInput(!m_pcap_files.empty() || !m_pcap_dirs.empty());
    FlatConfig params = config;
    sender->parseModularInputConfig(m_modular_input_config, params);
    return sender;
}

CaptureServer::StreamSenderPtr CaptureServer::readModularInputConfigForValidationOnly() {
    if (m_modular_input_config.empty())
        m_modular_input_config = ConfigAssembly::getModularInputConfigFromStdin();
    FlatConfig params;
    ConfigAssembly::parseModularInputConfig(m_modular_input_config, params);
    return readModularInputConfig(params);
}

namespace {
// A receiver that is not ready yet fails the start of a live run; a run over
// pcap files waits for it a bounded time (offlineRunStalled).
void firstPing(components::StreamSender& sender, bool pcapInput, log4cplus::Logger& logger) {
    if (!pcapInput) {
        sender.ping();
        return;
    }
    try {
        sender.ping();
    } catch (const components::StreamSender::FatalException&) {
        throw;
    } catch (const std::exception& e) {
        // The timer's pings try again.
        LOG4CPLUS_WARN(logger, e.what());
    }
}
}  // namespace

std::string CaptureServer::readForwardingKey(xmlNode* options, bool warn) const {
    std::string key;
    std::string file;
    if (getConfigOption(STREAM_FORWARDING_KEY_FILE_ELEMENT_NAME, file, options)) {
        key = LocalAccess::readToken(resolveRelativeLocalPath(file), "Forwarding key");
    } else if (getConfigOption(STREAM_FORWARDING_KEY_ELEMENT_NAME, key, options)) {
        // The key itself never goes into the message.
        if (!LocalAccess::isTokenText(key))
            throw std::runtime_error(std::string(STREAM_FORWARDING_KEY_ELEMENT_NAME) + " must be " +
                                     std::to_string(2 * LocalAccess::TOKEN_BYTES) + " hexadecimal digits");
    } else if (warn) {
        LOG4CPLUS_WARN(m_logger, "No " << STREAM_FORWARDING_KEY_FILE_ELEMENT_NAME << " or "
                                       << STREAM_FORWARDING_KEY_ELEMENT_NAME
                                       << " is set: the receiving instances refuse the events sent to them");
    }
    return key;
}

CaptureServer::SenderMap CaptureServer::createSenders(const FlatConfig& config) {
    SenderMap senders;
    const bool pcapInput = !m_pcap_files.empty() || !m_pcap_dirs.empty();
    m_streams_from_templates = m_product_template_enabled;
    xmlNode* options = m_config_node->children;
    auto insert = [&senders](const StreamSenderPtr& sender) { senders.emplace(sender->getId(), sender); };

    if (m_run_mode == CAPTURE_RUN_MODE_INDEPENDENT_AGENT) {
        auto sender = std::make_shared<components::TarvikSenderHTTPEventCollector>(
            m_run_mode, m_product_template_enabled);
        sender->setConfigManager(*this);
        sender->setScheduler(m_scheduler);
        sender->setConfig(awaitVocabulary(), options);
        if (pcapInput && !m_systime) sender->setPcapReplay(true);
        insert(sender);
    } else if (m_run_mode == CAPTURE_RUN_MODE_MODULAR_INPUT) {
        StreamSenderPtr sender = readModularInputConfig(config);
        sender->setConfig(awaitVocabulary(), options);
        if (pcapInput && !m_systime) sender->setPcapReplay(true);
        insert(sender);
    } else {
        const std::string forwardingKey = readForwardingKey(options, !m_stream_servers.empty());
        for (const StreamServerConfig& server : m_stream_servers) {
            auto sender = std::make_shared<components::StreamSender>(
                m_run_mode, m_product_template_enabled, server.m_host, server.m_port, server.m_https);
            sender->setForwardingKey(forwardingKey);
            sender->setRequestSenderOptions(options);
            sender->setConfigManager(*this);
            sender->setScheduler(m_scheduler);
            firstPing(*sender, pcapInput, m_logger);
            sender->clearDateLastUpdated();
            sender->updateConfigSource();
            insert(sender);
        }
        // The run's own local stream receiver has no template.
        if (senders.empty() && pcapInput) {
            m_streams_from_templates = false;
            auto sender = std::make_shared<components::StreamSender>(m_run_mode, false, "localhost",
                                                                     StreamServerConfig::DEFAULT_PORT, false);
            sender->setForwardingKey(forwardingKey);
            sender->setConfigManager(*this);
            sender->setScheduler(m_scheduler);
            sender->setConfig(awaitVocabulary(), options);
            sender->setRequestSenderOptions(options);
            firstPing(*sender, pcapInput, m_logger);
            sender->clearDateLastUpdated();
            sender->updateConfigSource();
            insert(sender);
        }
    }
    return senders;
}

// ---------------------------------------------------------------- start

void CaptureServer::start() {
    std::unique_lock lock(m_mutex);
    if (m_started) return;
    LOG4CPLUS_DEBUG(m_logger, "Starting capture server (modular input = "
                                  << (m_run_mode == CAPTURE_RUN_MODE_MODULAR_INPUT ? "true" : "false")
                                  << ")");
    // Over files the senders' timer alone runs there, one handler at a time:
    // one thread spares the start three thread starts and the end three
    // joins. Queued event deliveries bring the others (updateConfig).
    const bool offline = !m_pcap_files.empty() || !m_pcap_dirs.empty();
    m_scheduler.set_num_threads(offline && m_run_mode != CAPTURE_RUN_MODE_MODULAR_INPUT ? 1
                                                                                        : SCHEDULER_THREADS);
    m_scheduler.add_active_user();
    m_scheduler_user = true;

    m_file_service->set_option("directory", m_ui_directory);
    m_file_service->set_option("cache", "0");
    m_file_service->set_option("scan", "0");
    m_file_service->set_option("writable", "false");
    m_file_service->start();

    m_key_store_service->setId("keystore-service");
    m_key_store_service->setConfigManager(*this);
    m_key_store_service->set_resource("/keystore");
    m_stream_service->setId("stream-service");
    m_stream_service->setConfigManager(*this);
    m_stream_service->set_resource("/streams");

    if (m_port != 0 && m_pcap_files.empty() && m_pcap_dirs.empty()) startWebServer();

    m_netflow_manager->setId("NetflowManager");
    m_netflow_manager->setScheduler(m_scheduler);
    m_netflow_manager->setConfigManager(*this);
    m_sniffer_reactor->setId("sniffer");
    m_sniffer_reactor->setScheduler(m_scheduler);
    m_sniffer_reactor->setConfigManager(*this);

    unsigned int threads = 2;
    getConfigOption(PROC_THREAD_COUNT_ELEMENT_NAME, threads, m_config_node->children);
    components::PacketSender::init(threads, m_file_server_mount_point, m_file_server_id,
                                   m_packet_sender_queue_size);

    m_started = true;
    if (!m_sender_set->timerRunning(lock)) {
        if (!m_pcap_files.empty()) LOG4CPLUS_INFO(m_logger, "Start sending pcap data");
        m_sender_set->startTimer(lock);
    }
}

std::size_t CaptureServer::getSenderCount() const { return m_sender_set->size(); }

void CaptureServer::leaveVocabulariesToTheExit() {
    static auto* const left = new std::vector<std::shared_ptr<const Vocabulary>>();
    std::lock_guard lock(m_mutex);
    left->push_back(m_vocabulary);
    left->push_back(m_shared_vocabulary);
}

std::string CaptureServer::runError() const {
    std::lock_guard lock(m_mutex);
    return m_run_error;
}

bool CaptureServer::offlineRunStalled(const std::vector<std::string>& senderErrors) {
    // Only a run over files ends by itself; a watched directory goes on.
    if (m_pcap_files.empty() || !m_pcap_dirs.empty() || m_capture_started || !m_started) return false;
    std::string reason = m_no_stream_reason;
    for (const std::string& error : senderErrors) reason += (reason.empty() ? "" : "; ") + error;
    if (reason.empty()) reason = "no stream configuration has arrived";

    std::string source = "the configuration application";
    if (m_run_mode == CAPTURE_RUN_MODE_OTHER) {
        source.clear();
        for (const StreamServerConfig& server : m_stream_servers)
            source += (source.empty() ? "" : ", ") + server.m_host + ":" + std::to_string(server.m_port);
        if (source.empty()) source = "localhost:" + std::to_string(StreamServerConfig::DEFAULT_PORT);
        source = "the stream receiver " + source;
    }
    // A local template, or a configuration the reload refused, does not
    // change by waiting; a receiver that is not ready yet may.
    const bool final = m_reload_failed || m_streams_from_templates;
    const auto now = std::chrono::steady_clock::now();
    if (!m_waiting_since) {
        m_waiting_since = now;
        m_last_wait_note = now - std::chrono::hours(1);
    }
    const auto limit = std::chrono::seconds(m_stream_receiver_wait);
    const auto waited = now - *m_waiting_since;
    if (!final && waited < limit) {
        if (now - m_last_wait_note >= std::chrono::seconds(5)) {
            m_last_wait_note = now;
            const auto left = std::chrono::ceil<std::chrono::seconds>(limit - waited).count();
            LOG4CPLUS_WARN(m_logger, "Waiting up to " << left << " s for " << source
                                                      << " to offer streams for the pcap files ("
                                                      << STREAM_RECEIVER_WAIT_ELEMENT_NAME
                                                      << "): " << reason);
        }
        return false;
    }
    m_run_error = final ? "No usable stream for the pcap files: " + reason
                        : "No usable stream for the pcap files after waiting " +
                              std::to_string(m_stream_receiver_wait) + " s for " + source + ": " + reason;
    return true;
}

void CaptureServer::startWebServer() {
    const auto address = boost::asio::ip::make_address(m_ip_addr.empty() ? DEFAULT_IP_ADDR : m_ip_addr);
    try {
        // Logins need the administration token, kept beside the key store.
        const std::string tokenFile =
            (fs::path(KeyStore::getKeyStoreDirectory(getConfigFile())) / LocalAccess::TOKEN_FILE_NAME)
                .string();
        bool created = false;
        std::string token = LocalAccess::loadOrCreateToken(tokenFile, &created);
        if (created) LOG4CPLUS_INFO(m_logger, "Created the administration token file " << tokenFile);
        // Instances that forward their events here must present this key.
        const std::string keyFile = (fs::path(KeyStore::getKeyStoreDirectory(getConfigFile())) /
                                     LocalAccess::FORWARDING_KEY_FILE_NAME)
                                        .string();
        std::string forwardingKey = LocalAccess::loadOrCreateToken(keyFile, &created, "Forwarding key");
        if (created) LOG4CPLUS_INFO(m_logger, "Created the forwarding key file " << keyFile);
        streamService().setForwardingKey(forwardingKey);
        m_local_interface->access().configure(std::move(token), address.is_loopback(),
                                              !m_ssl_key_file.empty(), std::move(forwardingKey));
    } catch (const std::exception& e) {
        m_web_status = -1;
        LOG4CPLUS_ERROR(m_logger, "Failed to start web interface : " << e.what());
        return;
    }
    m_web_server.set_port(m_port);
    m_web_server.set_address(address);
    if (!m_ssl_key_file.empty()) {
        // A private key others may read is refused, as the key store's files are.
        if (const std::string problem = privateFileProblem(m_ssl_key_file); !problem.empty()) {
            m_web_status = -1;
            LOG4CPLUS_ERROR(m_logger, "Failed to start web interface : " << problem);
            return;
        }
        m_web_server.set_ssl_key_file(m_ssl_key_file);
    } else {
        m_web_server.set_ssl_flag(false);
    }
    try {
        m_web_server.start();
    } catch (const std::exception& e) {
        m_web_status = -1;
        LOG4CPLUS_ERROR(m_logger, "Failed to start web interface : " << e.what());
    } catch (...) {
        m_web_status = -1;
        LOG4CPLUS_ERROR(m_logger, "Failed to start web interface ");
    }
}

// ---------------------------------------------------------------- child processes

pid_t CaptureServer::launchDedicatedCaptureMode() {
    LOG4CPLUS_INFO(m_logger, "Launch child process for dedicated capture mode");
    return ChildProcess::launchChild(
        ChildProcess::dedicatedCapturePath(m_bin_directory),
        ChildProcess::dedicatedCaptureArguments(m_bin_directory, m_verbose, m_run_mode, m_stream_servers),
        false, m_logger);
}

pid_t CaptureServer::launchRestoreInterfaces() {
    LOG4CPLUS_INFO(m_logger, "Launch child process for restoring interfaces");
    return ChildProcess::launchChild(ChildProcess::dedicatedCapturePath(m_bin_directory),
                                     ChildProcess::restoreInterfacesArguments(m_bin_directory), true,
                                     m_logger);
}

pid_t CaptureServer::getInterfaceListWithExec() {
    return ChildProcess::launchChild(ChildProcess::dedicatedCapturePath(m_bin_directory),
                                     ChildProcess::interfaceListArguments(m_bin_directory), false, m_logger);
}

bool CaptureServer::waitRestoreInterfaces() {
    InterfaceRestorer restorer(m_scripts_directory, "/sys", m_logger);
    const bool restored = restorer.waitForParentExitAndRestore();
    m_interfaces_restored = restorer.interfacesRestored();
    return restored;
}

}  // namespace ferrowind::capture
