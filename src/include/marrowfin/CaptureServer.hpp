// The agent controller: assembles the configuration, owns the plugin
// instances, both schedulers and the local HTTP server, and shuts everything
// down in order. Its collaborators (src/app) hold the rest: SenderSet the
// senders with their timer and pings, LocalInterface its HTTP resources.
#pragma once

#include <marrowfin/CaptureRunMode.hpp>
#include <marrowfin/Components.hpp>
#include <marrowfin/ConfigAssembly.hpp>
#include <marrowfin/StreamServerConfig.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Event.hpp>
#include <ferrowind/Plugin.hpp>
#include <ferrowind/Protocol.hpp>
#include <ferrowind/Reactor.hpp>
#include <ferrowind/Service.hpp>
#include <ferrowind/Vocabulary.hpp>
#include <ferrowind/YajlGen.hpp>

#include <dozi/http/plugin_service.hpp>
#include <dozi/http/server.hpp>
#include <dozi/plugin.hpp>
#include <dozi/scheduler.hpp>

#include <boost/date_time/posix_time/ptime.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ferrowind::capture {

class SenderSet;
class LocalInterface;

class CaptureServer : public ferrowind::ConfigManager {
public:
    class InvalidConfigParamValueException : public ferrowind::Exception {
    public:
        InvalidConfigParamValueException(const std::string& name, const std::string& value)
            : ferrowind::Exception("Invalid value: \"" + value + "\" for configuration parameter: " + name) {}
    };
    class UnreadableCaptureException : public ferrowind::Exception {
    public:
        UnreadableCaptureException(const std::string& file, const std::string& reason)
            : ferrowind::Exception("Unable to read pcap file " + file + ": " + reason) {}
    };
    // A run over pcap files whose capture cannot start: nothing would end it.
    class OfflineRunException : public ferrowind::Exception {
    public:
        explicit OfflineRunException(const std::string& message) : ferrowind::Exception(message) {}
    };
    using ConfigFileParsingException = capture::ConfigFileParsingException;
    using DefaultConfigDirectoryException = capture::DefaultConfigDirectoryException;

    using StreamSenderPtr = std::shared_ptr<components::StreamSender>;
    using SenderMap = std::unordered_map<std::string, StreamSenderPtr>;

    static constexpr std::uint32_t DEFAULT_PORT = 8889;
    static constexpr unsigned int STREAM_SENDER_INTERVAL = 250;  // milliseconds (SenderSet's timer)
    static constexpr std::uint32_t MIN_INDEXERS_UPDATE_INTERVAL = 10;
    static constexpr std::uint32_t MAX_INDEXERS_UPDATE_INTERVAL = 300;
    static constexpr std::uint32_t DEFAULT_PACKET_SENDER_QUEUE_SIZE = 100000;
    static constexpr std::uint32_t SCHEDULER_THREADS = 4;  // m_scheduler's, but one in a run over files
    static constexpr std::size_t MAX_REQUEST_CONTENT = 1073741824;  // 1 GiB
    static constexpr const char* DEFAULT_DATA_DIRECTORY = "../data";
    static constexpr const char* DEFAULT_UI_DIRECTORY = "../ui";
    static constexpr const char* DEFAULT_LOG_CONFIG_FILE = "marrowfinlog.conf";
    // The local interface answers on this address unless IPAddr names another.
    static constexpr const char* DEFAULT_IP_ADDR = "127.0.0.1";

    static constexpr const char* PORT_ELEMENT_NAME = "Port";
    static constexpr const char* IPADDR_ELEMENT_NAME = "IPAddr";
    // Addresses besides loopback whose event batches the stream service takes.
    static constexpr const char* STREAM_POST_ADDRESSES_ELEMENT_NAME = "StreamPostAllowedAddresses";
    // The receiving installation's forwarding key for the -s senders: its
    // text, or a file that holds it (relative to local/).
    static constexpr const char* STREAM_FORWARDING_KEY_ELEMENT_NAME = "StreamForwardingKey";
    static constexpr const char* STREAM_FORWARDING_KEY_FILE_ELEMENT_NAME = "StreamForwardingKeyFile";
    static constexpr const char* FILE_SERVER_MOUNT_POINT_ELEMENT_NAME = "FileServerMountPoint";
    static constexpr const char* FILE_SERVER_ID_ELEMENT_NAME = "FileServerId";
    static constexpr const char* PACKET_SENDER_QUEUE_SIZE_ELEMENT_NAME = "PacketSenderQueueSize";
    static constexpr const char* SSL_KEY_ELEMENT_NAME = "SSLKey";
    static constexpr const char* DATA_DIRECTORY_ELEMENT_NAME = "DataDirectory";
    static constexpr const char* UI_DIRECTORY_ELEMENT_NAME = "UIDirectory";
    static constexpr const char* LOG_CONFIG_ELEMENT_NAME = "LogConfig";
    static constexpr const char* DEFAULT_VOCABULARY_PATH_ELEMENT_NAME = "DefaultVocabularyPath";
    static constexpr const char* LOCAL_VOCABULARY_PATH_ELEMENT_NAME = "LocalVocabularyPath";
    static constexpr const char* CAPTURE_ELEMENT_NAME = "Capture";
    static constexpr const char* CAPTURE_MODE_ELEMENT_NAME = "DedicatedCaptureMode";
    static constexpr const char* PROC_THREAD_COUNT_ELEMENT_NAME = "ProcessingThreads";
    static constexpr const char* PROTOCOL_ELEMENT_NAME = "Protocol";
    static constexpr const char* PING_INTERVAL_ELEMENT_NAME = "PingInterval";
    // Seconds a run over pcap files waits for its streams from a source
    // that is not ready (the configuration application, another instance).
    static constexpr const char* STREAM_RECEIVER_WAIT_ELEMENT_NAME = "StreamReceiverWait";
    static constexpr std::uint32_t DEFAULT_STREAM_RECEIVER_WAIT = 30;
    static constexpr const char* VERSION_ELEMENT_NAME = "Version";
    static constexpr const char* BUILD_ELEMENT_NAME = "Build";
    static constexpr const char* MODULAR_INPUT_MODE_ELEMENT_NAME = "ModularInputMode";
    static constexpr const char* FW_CAPTURE_LOGIN_COOKIE_ID = "dozi_session_id";
    static constexpr const char* EXTRACT_ELEMENT_NAME = "Extract";
    static constexpr const char* MARROWFIN_AGENT_MODE = "marrowfin";
    static constexpr const char* MARROWFIN_DEDICATED_CAPTURE_MODE = "marrowfin-rhel6";

    // Builds everything that does not depend on the configuration; starts nothing.
    CaptureServer(const std::string& defaultConfigDir, bool independentAgent, bool modularInput);
    ~CaptureServer() override;

    // Whether the local marrowfin.conf names a configuration template.
    void setProductTemplateEnabledFlag();
    // The input-module sender configured from standard input alone, for a
    // validation ping; nothing is started.
    StreamSenderPtr readModularInputConfigForValidationOnly();

    // Assembles the configuration and creates the protocol plugin and the
    // senders; may hand the process over to marrowfin-rhel6. Runs once.
    virtual void configure();
    // Starts the services, the local HTTP interface, the packet writers and
    // the sender timer, whose first cycle runs before it returns. Runs once.
    void start();

    // One-shot commands.
    std::string GetKeyStoreFilename() const;
    std::size_t GetSslKeyList(std::ostream& out) const;
    bool AddSslKey(const std::string& name, const std::string& pemFile, const std::string& password,
                   std::string* error = nullptr) const;
    bool DeleteSslKey(const std::string& name, std::string* error = nullptr) const;
    void GetInterfaceList(std::ostream& out);
    // Body of the --restoreif process; false when nothing could be restored.
    bool waitRestoreInterfaces();

    // Version, build and run mode as a configuration document.
    void writeConfigXML(std::ostream& out) const override;

    CaptureRunMode getRunMode() const { return m_run_mode; }
    const std::string& getDefaultConfigDirectory() const { return m_default_config_dir; }
    const std::string& getScriptsDirectory() const { return m_scripts_directory; }
    // The port the local interface listens on.
    unsigned int getWebServerPort() const { return m_web_server.get_port(); }
    const std::string& getProtocolType() const { return m_protocol_type; }
    std::size_t getSenderCount() const;

    using TermSet = std::set<Vocabulary::TermRef>;

    // The capture reactor's, protocol plugin's and NetFlow collector's
    // configuration, built from the document, the offline input and what the
    // senders fetched. Each builder returns a new element the caller frees.
    static void copyConfigParam(xmlNode* target, xmlNode* source, const std::string& name,
                                const std::string& defaultValue);
    static bool copyConfigSections(xmlNode* target, xmlNode* source, const std::string& name);
    static xmlNode* addHeaderExtraction(xmlNode* protocolNode, bool request, const std::string& term,
                                        const std::string& header);
    static void addFileExtractionConfig(xmlNode* protocolNode, bool request, const TermSet& eventTypes);
    // Throws Vocabulary::TermNotFoundException for an id the vocabulary lacks.
    Vocabulary::TermRef findTerm(const std::string& id) const;
    bool isFileExtractionEnabled(const TermSet& terms) const;
    xmlNode* makeSnifferConfig();
    xmlNode* makeNetflowConfig();
    void updateProtocolConfig(const TermSet& terms, const TermSet& requestTypes,
                              const TermSet& responseTypes);
    // The reload after a sender's configuration changed; applies a reactor's
    // configuration only when its text changed, and starts capture.
    void updateConfig(std::size_t streamCount, const TermSet& terms, const TermSet& requestTypes,
                      const TermSet& responseTypes);

    // Start or stop one sender; with `node`, its "Running" option is set to
    // match first and the configuration file saved (UpdateConfigException
    // when the option cannot be set).
    void startStreamSender(const StreamSenderPtr& sender, xmlNode* node);
    void stopStreamSender(const StreamSenderPtr& sender, xmlNode* node);

    // The events of the reactors and of the stream "capture", to every sender.
    void processEvent(const EventPtr& event);
    void processEvents(const std::vector<EventPtr>& events);

    // Host, version, senders, capture and NetFlow statistics, inside a map
    // the caller opens; without `lockSenders` the caller holds the senders' lock.
    void emitStats(YajlGen& gen, bool lockSenders) const override;

    // When a ping pass last changed the senders' configuration (not a date
    // until then).
    boost::posix_time::ptime getLastUpdated() const;

    // The texts last applied (empty until the first reload).
    std::string getSnifferConfig() const;
    std::string getProtocolConfig() const;

    // Appends the elements of the request's path from index `first` on
    // (split at every "/", empty elements kept, a last empty one dropped);
    // false when the path has fewer than `first` elements.
    static bool getPathBranches(const dozi::http::request_ptr& request, std::vector<std::string>& branches,
                                std::size_t first);

    // Set by run() from the command line before configure().
    std::vector<std::string> m_pcap_files;
    std::vector<std::string> m_pcap_dirs;
    std::string m_after_ingest;
    std::vector<StreamServerConfig> m_stream_servers;
    bool m_repeat = false;
    bool m_systime = false;
    std::string m_bits_per_second;
    std::map<std::string, std::string> m_config_overrides;
    bool m_verbose = false;
    std::string m_bin_directory;

    // Read by run() after start(): the port of the local interface (0: none)
    // and -1 when it failed to start.
    std::uint32_t m_port = DEFAULT_PORT;
    std::int32_t m_web_status = 0;
    // Why a run over pcap files ended without reading them (empty when it did not).
    std::string runError() const;
    // For a process that ends by _Exit: the vocabularies are left to the exit
    // instead of being freed term by term when the controller is destroyed.
    void leaveVocabulariesToTheExit();

protected:
    // Hands the process to marrowfin-rhel6 (returns only when that fails).
    pid_t launchDedicatedCaptureMode();
    pid_t launchRestoreInterfaces();
    pid_t getInterfaceListWithExec();

private:
    // Everything from the configuration node that the controller keeps.
    void readControllerOptions(bool loweringFailed);
    SenderMap createSenders(const FlatConfig& config);
    // m_vocabulary, once the configuration's thread that reads it is done
    // (throws what the reading threw).
    Vocabulary& awaitVocabulary();
    // The forwarding key the -s senders present (empty when none is set).
    std::string readForwardingKey(xmlNode* options, bool warn) const;
    void createProtocolPlugin();
    StreamSenderPtr readModularInputConfig(const FlatConfig& config);

    void startWebServer();
    // After a ping pass that changed a sender's configuration.
    void applySenderConfig(std::size_t streamCount, std::uint64_t packetStreamCount,
                           const components::StreamService::PacketStreamMap& packetStreams,
                           const TermSet& terms, const TermSet& requestTypes, const TermSet& responseTypes);
    // With m_mutex held, after each timer tick: true when a run over pcap
    // files can no longer start its capture (m_run_error says why).
    bool offlineRunStalled(const std::vector<std::string>& senderErrors);
    // A reload threw before capture started: a run over files cannot start.
    void reloadFailed(const std::string& reason);
    bool updateNetflowConfig(xmlNode* node, std::string& lastApplied, bool enabled);
    bool updateAndStartNetflowManager(xmlNode* node);
    components::StreamService& streamService() const;

    components::SnifferReactor& snifferReactor() const;

    std::string m_default_config_dir;
    std::string m_ip_addr;
    std::string m_file_server_mount_point;
    std::string m_file_server_id;
    std::uint32_t m_packet_sender_queue_size = DEFAULT_PACKET_SENDER_QUEUE_SIZE;
    std::string m_ssl_key_file;
    std::string m_ui_directory;
    std::shared_ptr<Vocabulary> m_vocabulary;
    std::shared_ptr<const Vocabulary> m_shared_vocabulary;  // the last reload's copy for its parts
    std::future<std::shared_ptr<Vocabulary>> m_vocabulary_loading;
    std::jthread m_vocabulary_thread;
    ConfigAssembly m_assembly;
    dozi::single_service_scheduler m_scheduler;
    dozi::single_service_scheduler m_web_scheduler;
    dozi::http::server m_web_server;
    dozi::plugin_instance_ptr<dozi::http::plugin_service> m_file_service;
    dozi::plugin_instance_ptr<Service> m_key_store_service;
    dozi::plugin_instance_ptr<Service> m_stream_service;
    dozi::plugin_instance_ptr<Protocol> m_protocol;
    dozi::plugin_instance_ptr<Reactor> m_sniffer_reactor;
    dozi::plugin_instance_ptr<Reactor> m_netflow_manager;
    std::string m_protocol_type;
    std::string m_sniffer_config;   // capture configuration last applied
    std::string m_protocol_config;  // protocol configuration last applied
    std::string m_netflow_config;   // NetFlow configuration last applied
    // Filled by the senders' configuration pulls on the timer's thread.
    std::string m_capture_filter;
    std::string m_netflow_conf_text;
    bool m_generate_flow_events = false;
    bool m_netflow_enabled = false;
    Vocabulary::TermRef m_flow_hostname_term_ref = Vocabulary::UNDEFINED_TERM_REF;
    bool m_started = false;
    bool m_scheduler_user = false;  // start() registered with m_scheduler
    bool m_capture_started = false;
    // A run over pcap files that has not started its capture (under m_mutex).
    std::uint32_t m_stream_receiver_wait = DEFAULT_STREAM_RECEIVER_WAIT;
    std::string m_no_stream_reason;  // the last reload found no stream, or failed
    bool m_reload_failed = false;
    bool m_streams_from_templates = false;  // every sender reads a local template
    std::optional<std::chrono::steady_clock::time_point> m_waiting_since;
    std::chrono::steady_clock::time_point m_last_wait_note;
    std::string m_run_error;
    // Outside both collaborators in the lock order (see SenderSet.hpp).
    mutable std::mutex m_mutex;
    boost::posix_time::ptime m_last_updated;  // under m_mutex
    std::unique_ptr<SenderSet> m_sender_set;
    std::unique_ptr<LocalInterface> m_local_interface;
    CaptureRunMode m_run_mode;
    std::string m_modular_input_config;
    bool m_product_template_enabled = false;
    std::string m_scripts_directory;
    bool m_interfaces_restored = false;
};

}  // namespace ferrowind::capture
