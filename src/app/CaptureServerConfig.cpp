// The capture reactor's, protocol plugin's and NetFlow collector's
// configuration, and the reload after the senders' configuration changed.
#include <marrowfin/CaptureServer.hpp>

#include "SenderSet.hpp"

#include <httpprotocol/HTTPProtocol.hpp>
#include <qosmos/DpiStatistics.hpp>
#include <sniffer/PacketProcessor.hpp>

#include <libxml/tree.h>
#include <log4cplus/loggingmacros.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <memory>
#include <sstream>

namespace ferrowind::capture {

namespace {

const xmlChar* ctlXmlText(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* ctlXmlText(const std::string& text) { return ctlXmlText(text.c_str()); }

struct FreeXmlNode {
    void operator()(xmlNode* node) const {
        if (node != nullptr) xmlFreeNode(node);
    }
};
using OwnedXmlNode = std::unique_ptr<xmlNode, FreeXmlNode>;

OwnedXmlNode newConfigElement(const char* name) {
    xmlNode* node = xmlNewNode(nullptr, ctlXmlText(name));
    if (node == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
    return OwnedXmlNode(node);
}

// xmlNewTextChild escapes the text, so filters and names from outside stay text.
xmlNode* addTextChild(xmlNode* parent, const std::string& name, const std::string& text) {
    xmlNode* child = xmlNewTextChild(parent, nullptr, ctlXmlText(name), ctlXmlText(text));
    if (child == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
    return child;
}

bool isNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, ctlXmlText(name)) == 0;
}

std::string xmlNodeText(const xmlNode* node) {
    std::unique_ptr<xmlChar, void (*)(void*)> text(xmlNodeGetContent(node), xmlFree);
    return text ? reinterpret_cast<const char*>(text.get()) : std::string();
}

// Printed once per process.
std::atomic<bool> g_netflow_receiver_warning_logged{false};

struct DefaultHeaderExtraction {
    const char* term;
    bool request;
    const char* header;
};
constexpr DefaultHeaderExtraction DEFAULT_HEADER_EXTRACTIONS[] = {
    {"http.host", true, "Host"},
    {"http.referer", true, "Referer"},
    {"http.useragent", true, "User-Agent"},
    {"http.cookie", true, "Cookie"},
    {"http.set-cookie", false, "Set-Cookie"},
    {"http.cs-content-type", true, "Content-Type"},
    {"http.content-type", false, "Content-Type"},
    {"http.location", false, "Location"},
};

}  // namespace

// ---------------------------------------------------------------- helpers

void CaptureServer::copyConfigParam(xmlNode* target, xmlNode* source, const std::string& name,
                                    const std::string& defaultValue) {
    std::string value;
    if (!getConfigOption(name, value, source != nullptr ? source->children : nullptr)) value = defaultValue;
    if (!value.empty()) addTextChild(target, name, value);
}

bool CaptureServer::copyConfigSections(xmlNode* target, xmlNode* source, const std::string& name) {
    if (source == nullptr) return true;
    for (xmlNode* node = source->children; node != nullptr; node = node->next) {
        if (!isNamed(node, name.c_str())) continue;
        xmlNode* section = xmlNewChild(target, nullptr, ctlXmlText(name), nullptr);
        if (section == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
        if (node->children != nullptr) xmlAddChildList(section, xmlCopyNodeList(node->children));
    }
    return true;
}

xmlNode* CaptureServer::addHeaderExtraction(xmlNode* protocolNode, bool request, const std::string& term,
                                            const std::string& header) {
    xmlNode* extract = xmlNewChild(protocolNode, nullptr, ctlXmlText(EXTRACT_ELEMENT_NAME), nullptr);
    if (extract == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
    xmlNewProp(extract, ctlXmlText("term"), ctlXmlText(term));
    addTextChild(extract, "Source", request ? "cs-header" : "sc-header");
    addTextChild(extract, "Name", header);
    return extract;
}

void CaptureServer::addFileExtractionConfig(xmlNode* protocolNode, bool request, const TermSet& eventTypes) {
    if (eventTypes.empty()) return;
    xmlNode* node = xmlNewChild(protocolNode, nullptr,
                                ctlXmlText(request ? "FileExtractRequest" : "FileExtractResponse"), nullptr);
    if (node == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
    for (Vocabulary::TermRef ref : eventTypes) addTextChild(node, "TermRef", std::to_string(ref));
}

Vocabulary::TermRef CaptureServer::findTerm(const std::string& id) const {
    const Vocabulary::TermRef ref =
        m_vocabulary ? m_vocabulary->findTerm(id) : Vocabulary::UNDEFINED_TERM_REF;
    if (ref == Vocabulary::UNDEFINED_TERM_REF) DOZI_THROW_EXCEPTION(Vocabulary::TermNotFoundException(id));
    return ref;
}

bool CaptureServer::isFileExtractionEnabled(const TermSet& terms) const {
    return terms.count(findTerm("flow.request-extracted-file")) != 0 ||
           terms.count(findTerm("flow.response-extracted-file")) != 0;
}

// ---------------------------------------------------------------- capture reactor

xmlNode* CaptureServer::makeSnifferConfig() {
    xmlNode* root = m_config_node;
    OwnedXmlNode reactor = newConfigElement("Reactor");
    xmlNode* node = reactor.get();
    addTextChild(node, "Workspace", "Capture");
    addTextChild(node, "Plugin", "SnifferReactor");
    copyConfigParam(node, root, "QueueEventDelivery", "false");
    copyConfigParam(node, root, "HideCreditCardNumbers", "true");
    addTextChild(node, "GenerateFlowEvents", m_generate_flow_events ? "true" : "false");
    for (const char* name : {"CreditCardNumbersRegex",
                             "CreditCardNumbersMask",
                             "ProcessingThreads",
                             "SpdyDecoder",
                             "MaxPacketQueueSize",
                             "SessionKeyTimeout",
                             "UseGlobalSSLSessionKeyCache",
                             "TcpConnectionTimeout",
                             "TcpFlowTimeout",
                             "UdpFlowTimeout",
                             "IpFlowTimeout",
                             "ArpFlowTimeout",
                             "MaxTcpSessionCount",
                             "MaxFlows",
                             "MaxTcpReassemblyPacketCount",
                             "ClientIpSslHashBytes",
                             "MapSslServers",
                             "DuplicatePacketWindow",
                             "MaxEventAttributes",
                             "PcapBufferSize",
                             "PacketBatchSize",
                             "PacketProcessingSleepInterval",
                             "NetworkCaptureSleepInterval",
                             "MaxFlowPacketsToCache",
                             "VxLanPorts"})
        copyConfigParam(node, root, name, "");
    copyConfigSections(node, root, "TcpServer");
    copyConfigSections(node, root, "SSLServer");
    copyConfigParam(node, root, "UsePacketMemoryPool", "");

    std::string filter = m_capture_filter;
    if (m_protocol_type == "HTTPProtocol") {
        if (!filter.empty()) filter += " and ";
        filter += "tcp";
        copyConfigParam(node, root, "AnalyzeRawSSL", "false");
    } else {
        copyConfigParam(node, root, "AnalyzeRawSSL", "true");
    }
    m_sender_set->generateDefaultFilter(filter);

    std::string reassembleIp;
    xmlNode* firstCapture =
        root != nullptr ? findConfigNodeByName(CAPTURE_ELEMENT_NAME, root->children) : nullptr;
    if (firstCapture != nullptr) getConfigOption("ReassembleIP", reassembleIp, firstCapture->children);

    auto offlineCommon = [&](xmlNode* capture) {
        if (m_systime) addTextChild(capture, "SysTime", "true");
        if (!m_bits_per_second.empty()) addTextChild(capture, "BitsPerSecond", m_bits_per_second);
        if (!reassembleIp.empty()) addTextChild(capture, "ReassembleIP", reassembleIp);
    };
    for (const std::string& file : m_pcap_files) {
        LOG4CPLUS_INFO(m_logger, "Configuring offline capture with pcap file " << file);
        xmlNode* capture = addTextChild(node, CAPTURE_ELEMENT_NAME, "");
        addTextChild(capture, "Interface", file);
        addTextChild(capture, "Offline", "true");
        if (m_repeat) addTextChild(capture, "Repeat", "true");
        offlineCommon(capture);
    }
    for (const std::string& dir : m_pcap_dirs) {
        LOG4CPLUS_INFO(m_logger, "Configuring offline capture with pcap directory " << dir);
        xmlNode* capture = addTextChild(node, CAPTURE_ELEMENT_NAME, "");
        addTextChild(capture, "Interface", dir);
        addTextChild(capture, "Offline", "true");
        if (!m_after_ingest.empty()) addTextChild(capture, "AfterIngest", m_after_ingest);
        offlineCommon(capture);
    }
    if (m_pcap_files.empty() && m_pcap_dirs.empty()) {
        if (firstCapture != nullptr) {
            for (xmlNode* configured = root->children; configured != nullptr; configured = configured->next) {
                if (!isNamed(configured, CAPTURE_ELEMENT_NAME)) continue;
                xmlNode* capture = xmlNewChild(node, nullptr, ctlXmlText(CAPTURE_ELEMENT_NAME), nullptr);
                if (capture == nullptr)
                    DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
                if (configured->children != nullptr)
                    xmlAddChildList(capture, xmlCopyNodeList(configured->children));
                xmlNode* filterNode = findConfigNodeByName("Filter", capture->children);
                if (filterNode != nullptr) {
                    const std::string configuredFilter = xmlNodeText(filterNode);
                    std::string joined;
                    if (filter.empty()) {
                        joined = configuredFilter;
                    } else if (configuredFilter.empty()) {
                        joined = filter;
                    } else {
                        joined = "(" + configuredFilter + ") and " + filter;
                    }
                    xmlNodeSetContent(filterNode, nullptr);
                    xmlNodeAddContent(filterNode, ctlXmlText(joined));
                } else if (!filter.empty()) {
                    addTextChild(capture, "Filter", filter);
                }
            }
        } else if (root != nullptr && findConfigNodeByName("NetflowReceiver", root->children) != nullptr) {
            LOG4CPLUS_INFO(m_logger,
                           "Netflow receiver configuration defined; disabling default automatic promiscuous "
                           "mode packet capture on all available interfaces. Configure one or more "
                           "marrowfincapture parameters in marrowfin.conf to enable network packet capture.");
        } else {
            xmlNode* capture = xmlNewChild(node, nullptr, ctlXmlText(CAPTURE_ELEMENT_NAME), nullptr);
            if (capture == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
            if (!filter.empty()) addTextChild(capture, "Filter", filter);
        }
    }
    return reactor.release();
}

// ---------------------------------------------------------------- protocol plugin

void CaptureServer::updateProtocolConfig(const TermSet& terms, const TermSet& requestTypes,
                                         const TermSet& responseTypes) {
    OwnedXmlNode protocol = newConfigElement(PROTOCOL_ELEMENT_NAME);
    xmlNode* node = protocol.get();
    xmlNode* root = m_config_node;
    std::set<std::string> configured;
    if (root != nullptr) {
        for (xmlNode* extract = root->children; extract != nullptr; extract = extract->next) {
            if (!isNamed(extract, EXTRACT_ELEMENT_NAME)) continue;
            xmlNode* copy = xmlNewChild(node, nullptr, ctlXmlText(EXTRACT_ELEMENT_NAME), nullptr);
            if (copy == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
            if (xmlHasProp(extract, ctlXmlText("term")) != nullptr) {
                const std::string term = getAttribute("term", extract);
                xmlNewProp(copy, ctlXmlText("term"), ctlXmlText(term));
                configured.insert(term);
            }
            if (extract->children != nullptr) xmlAddChildList(copy, xmlCopyNodeList(extract->children));
        }
    }
    copyConfigParam(node, root, "MaxRequestContentLength", "");
    copyConfigParam(node, root, "MaxResponseContentLength", "");
    copyConfigParam(node, root, "RawRequestHeaders", "false");
    copyConfigParam(node, root, "RawResponseHeaders", "false");
    for (const char* name :
         {"AllowUtf8Conversion", "AllowSearchingContentForCharset", "MaxFilesSizeToExtract", "MaxFieldSize"})
        copyConfigParam(node, root, name, "");

    for (const DefaultHeaderExtraction& d : DEFAULT_HEADER_EXTRACTIONS) {
        if (configured.count(d.term) == 0) addHeaderExtraction(node, d.request, d.term, d.header);
    }
    if (configured.count("http.page-title") == 0) {
        xmlNode* title = xmlNewChild(node, nullptr, ctlXmlText(EXTRACT_ELEMENT_NAME), nullptr);
        if (title == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
        xmlNewProp(title, ctlXmlText("term"), ctlXmlText("http.page-title"));
        addTextChild(title, "Source", "sc-content");
        addTextChild(title, "Match", "(?i)<TITLE>\\s*(.*?)\\s*</TITLE>");
        addTextChild(title, "Format", "$1");
        addTextChild(title, "ContentType", "(?i)^(text/html|application/xhtml)");
        addTextChild(title, "MaxSize", "10240");
    }
    for (const auto& [term, source] :
         {std::pair<const char*, const char*>{"http.cs-content", "cs-content"},
          std::pair<const char*, const char*>{"http.sc-content", "sc-content"}}) {
        if (configured.count(term) != 0 || terms.count(findTerm(term)) == 0) continue;
        xmlNode* content = xmlNewChild(node, nullptr, ctlXmlText(EXTRACT_ELEMENT_NAME), nullptr);
        if (content == nullptr) DOZI_THROW_EXCEPTION(ferrowind::Exception("Unable to create XML node"));
        xmlNewProp(content, ctlXmlText("term"), ctlXmlText(term));
        addTextChild(content, "Source", source);
        addTextChild(content, "MaxSize", "524288");
    }
    addFileExtractionConfig(node, true, requestTypes);
    addFileExtractionConfig(node, false, responseTypes);

    std::ostringstream text;
    writeBeginFwConfigXML(text);
    ConfigManager::writeConfigXML(text, node, false);
    writeEndFwConfigXML(text);
    m_protocol_config = text.str();

    ProtocolPtr configuredProtocol = m_protocol->clone();
    configuredProtocol->setConfig(*m_vocabulary, node->children);
    configuredProtocol->setEventTerms(*m_vocabulary, terms);
    snifferReactor().setProtocol(configuredProtocol, "internal");
    snifferReactor().setEventTerms(*m_vocabulary, terms);
}

// ---------------------------------------------------------------- NetFlow

xmlNode* CaptureServer::makeNetflowConfig() {
    OwnedXmlNode netflow = newConfigElement("Netflow");
    XmlNodeHolder pulled;
    try {
        if (!m_netflow_conf_text.empty()) {
            FlatConfig flat;
            m_assembly.getConfigFromConfMemory(flat, m_netflow_conf_text);
            if (!flat.empty()) pulled = ConfigAssembly::createXmlConfigNode(flat);
        }
        copyConfigSections(netflow.get(), m_config_node, "NetflowReceiver");
        copyConfigSections(netflow.get(), m_config_node, "NetflowElement");
        if (pulled) copyConfigSections(netflow.get(), pulled.get(), "NetflowElement");
    } catch (const std::exception&) {
        LOG4CPLUS_ERROR(m_logger, "Failed to set netflow config in makeNetflowConfig ");
        throw;
    }
    return netflow.release();
}

bool CaptureServer::updateNetflowConfig(xmlNode* node, std::string& lastApplied, bool enabled) {
    OwnedXmlNode owner(node);
    std::ostringstream text;
    writeBeginFwConfigXML(text);
    ConfigManager::writeConfigXML(text, node, false);
    writeEndFwConfigXML(text);
    bool changed = text.str() != lastApplied;
    if (changed) lastApplied = text.str();
    if (enabled != m_netflow_enabled) {
        if (enabled) {
            changed = true;
        } else if (m_netflow_manager->isRunning()) {
            m_netflow_manager->stop();
        }
        m_netflow_enabled = enabled;
    }
    if (changed) updateAndStartNetflowManager(node);
    return true;
}

bool CaptureServer::updateAndStartNetflowManager(xmlNode* node) {
    m_netflow_manager->setConfig(*m_vocabulary, node->children);
    auto* manager = dynamic_cast<components::NetflowManager*>(m_netflow_manager.get());
    if (manager != nullptr && !manager->receivers().empty()) {
        m_netflow_manager->start();
    } else if (!g_netflow_receiver_warning_logged.exchange(true)) {
        LOG4CPLUS_ERROR(
            m_logger,
            "NetFlow receiver configuration is not set in marrowfin.conf. NetFlow data will not be "
            "captured. Please update marrowfin.conf to include correct NetFlow receiver "
            "configuration.");
    }
    return true;
}

// ---------------------------------------------------------------- reload

void CaptureServer::updateConfig(std::size_t streamCount, const TermSet& terms, const TermSet& requestTypes,
                                 const TermSet& responseTypes) {
    std::lock_guard lock(m_mutex);
    // A tick that pinged while the controller was being shut down starts nothing.
    if (!m_started) return;
    m_reload_failed = false;
    if (streamCount == 0) {
        LOG4CPLUS_WARN(m_logger, "No streams are configured");
        m_no_stream_reason = "no stream is configured";
        m_generate_flow_events = false;
        if (m_sniffer_reactor->isRunning()) m_sniffer_reactor->stop();
        if (m_netflow_manager->isRunning()) m_netflow_manager->stop();
        return;
    }
    m_no_stream_reason.clear();
    // The protocol plugins, the reactor's statistics and the streams take one copy.
    const SharedVocabulary shared(*m_vocabulary);
    // The reactor's configuration and its processors' start read the key store once.
    const PacketProcessorBase::SharedKeyReading keys;
    updateProtocolConfig(terms, requestTypes, responseTypes);
    m_generate_flow_events = false;
    for (const char* flowEvent : {"flow.tcp-event", "flow.udp-event", "flow.ip-event"}) {
        if (terms.count(findTerm(flowEvent)) != 0) {
            m_generate_flow_events = true;
            break;
        }
    }
    const Vocabulary::TermRef hostname = findTerm("flow.hostname");
    if (terms.count(hostname) != 0) {
        m_flow_hostname_term_ref = hostname;
        m_sender_set->setFlowHostnameTerm(hostname);
    }
    components::StreamSender::updateReactorConfig(*m_vocabulary, *m_sniffer_reactor, makeSnifferConfig(),
                                                  m_sniffer_config);
    if (m_sniffer_reactor->getQueueEventDelivery()) m_scheduler.grow(SCHEDULER_THREADS);
    if (!m_sniffer_reactor->isRunning()) {
        LOG4CPLUS_INFO(m_logger, "Starting data capture");
        streamService().updateVocabulary(*m_vocabulary);
        streamService().addCallbackStream(
            "capture", [this](const std::vector<EventPtr>& events) { m_sender_set->processEvents(events); });
        m_sniffer_reactor->start();
        m_capture_started = true;
    }
    const bool enabled =
        terms.count(findTerm("netflow.event")) != 0 || terms.count(findTerm("sflow.event")) != 0;
    updateNetflowConfig(makeNetflowConfig(), m_netflow_config, enabled);
    if (m_netflow_manager->getQueueEventDelivery()) m_scheduler.grow(SCHEDULER_THREADS);
    if (shared.copy()) m_shared_vocabulary = shared.copy();
}

void CaptureServer::reloadFailed(const std::string& reason) {
    std::lock_guard lock(m_mutex);
    // A capture that could not start is told apart from one that runs.
    if (m_capture_started) return;
    m_reload_failed = true;
    m_no_stream_reason = reason;
}

void CaptureServer::applySenderConfig(std::size_t streamCount, std::uint64_t packetStreamCount,
                                      const components::StreamService::PacketStreamMap& packetStreams,
                                      const TermSet& terms, const TermSet& requestTypes,
                                      const TermSet& responseTypes) {
    // Before the capture starts (updateConfig starts it on the first
    // configuration): a file's first packets are kept for its packet streams
    // too. The date goes first, so that no listing is newer than it.
    snifferReactor().setPacketStreamCount(packetStreamCount);
    const auto now = boost::posix_time::microsec_clock::universal_time();
    {
        std::lock_guard lock(m_mutex);
        m_last_updated = now;
    }
    streamService().setLastUpdated(now);
    // Without a file store no packets are saved, so none are offered for saving.
    if (!m_file_server_mount_point.empty()) streamService().updatePacketStreams(packetStreams);
    try {
        updateConfig(streamCount, terms, requestTypes, responseTypes);
    } catch (const std::exception& e) {
        LOG4CPLUS_FATAL(m_logger, e.what());
        reloadFailed(e.what());
    } catch (...) {
        LOG4CPLUS_FATAL(m_logger, "Unknown error trying to update config");
        reloadFailed("Unknown error trying to update config");
    }
    bool fileExtraction = false;
    try {
        fileExtraction = isFileExtractionEnabled(terms);
    } catch (const std::exception& e) {
        // A vocabulary without the extracted-file terms extracts nothing.
        LOG4CPLUS_ERROR(m_logger, e.what());
    }
    if (fileExtraction && m_file_server_mount_point.empty())
        LOG4CPLUS_ERROR(
            m_logger,
            "File extraction is enabled in one of the streams but file mount point information is "
            "not set in marrowfin.conf. Extracted files will not get saved in file system.");
    if (packetStreamCount != 0 && m_file_server_mount_point.empty())
        LOG4CPLUS_ERROR(m_logger,
                        "Packet stream is enabled but file mount point information is not set in "
                        "marrowfin.conf. Capture files(pcap) will not get saved in file system.");
}

boost::posix_time::ptime CaptureServer::getLastUpdated() const {
    std::lock_guard lock(m_mutex);
    return m_last_updated;
}

// ---------------------------------------------------------------- sender control

namespace {
void setSenderRunningOption(ConfigManager& manager, xmlNode* node, bool running) {
    if (!ConfigManager::updateConfigOption(components::StreamSender::RUNNING_ELEMENT_NAME,
                                           running ? "true" : "false", node))
        throw ConfigManager::UpdateConfigException(components::StreamSender::RUNNING_ELEMENT_NAME);
    manager.saveConfigFile();
}
}  // namespace

void CaptureServer::startStreamSender(const StreamSenderPtr& sender, xmlNode* node) {
    std::unique_lock lock(m_mutex);
    m_sender_set->exclusive(lock, [&] {
        if (sender->isRunning()) return;
        if (node != nullptr) setSenderRunningOption(*this, node, true);
        sender->setEnabled(true);
        sender->updateConfig(*m_vocabulary, m_capture_filter);
        sender->start();
    });
}

void CaptureServer::stopStreamSender(const StreamSenderPtr& sender, xmlNode* node) {
    std::unique_lock lock(m_mutex);
    m_sender_set->exclusive(lock, [&] {
        if (node != nullptr) setSenderRunningOption(*this, node, false);
        sender->setEnabled(false);
        sender->stop();
    });
}

// ---------------------------------------------------------------- hand-out and statistics

void CaptureServer::processEvent(const EventPtr& event) { m_sender_set->process(event); }

void CaptureServer::processEvents(const std::vector<EventPtr>& events) {
    m_sender_set->processEvents(events);
}

void CaptureServer::emitStats(YajlGen& gen, bool lockSenders) const {
    gen.jsonEmit("osName", ferrowind::Utilities::getOSName());
    gen.jsonEmit("systemType", ferrowind::Utilities::getMachineType());
    gen.jsonEmit("versionNumber", "8.1.1");
    std::string address = ferrowind::Utilities::getIPV4Address("http");
    if (address.empty()) address = ferrowind::Utilities::getIPV6Address("http");
    if (address.empty()) address = "127.0.0.1";
    gen.jsonEmit("ipAddress", address);
    gen.jsonEmit("senders");
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    if (lockSenders) {
        m_sender_set->emitStats(gen);
    } else {
        m_sender_set->emitStatsNoLock(gen);
    }
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
    gen.jsonEmit("sniffer");
    YajlGen::validateStatus(gen.mapOpen());
    m_sniffer_reactor->emitStats(gen);
    YajlGen::validateStatus(gen.mapClose());
    gen.jsonEmit("dpi");
    YajlGen::validateStatus(gen.mapOpen());
    emitDpiStatistics(gen);
    YajlGen::validateStatus(gen.mapClose());
    gen.jsonEmit("netflow");
    YajlGen::validateStatus(gen.mapOpen());
    m_netflow_manager->emitStats(gen);
    YajlGen::validateStatus(gen.mapClose());
    if (m_protocol_type == "HTTPProtocol") {
        // What the HTTP decoder's rules and bodies cost: searches given up, bodies cut.
        const HTTPProtocol::Counters& c = HTTPProtocol::counters();
        const auto value = [](const std::atomic<std::uint64_t>& n) {
            return static_cast<long long>(n.load(std::memory_order_relaxed));
        };
        gen.jsonEmit("httpDecoder");
        YajlGen::validateStatus(gen.mapOpen());
        gen.jsonEmit("regexFailures", value(c.regex_failures));
        gen.jsonEmit("regexBudgetSpent", value(c.regex_budget_spent));
        gen.jsonEmit("bodiesCut", value(c.bodies_cut));
        gen.jsonEmit("decodeErrors", value(c.decode_errors));
        YajlGen::validateStatus(gen.mapClose());
    }
}

std::string CaptureServer::getSnifferConfig() const {
    std::lock_guard lock(m_mutex);
    return m_sniffer_config;
}

std::string CaptureServer::getProtocolConfig() const {
    std::lock_guard lock(m_mutex);
    return m_protocol_config;
}

components::StreamService& CaptureServer::streamService() const {
    auto* service = dynamic_cast<components::StreamService*>(m_stream_service.get());
    if (service == nullptr)
        DOZI_THROW_EXCEPTION(ferrowind::Exception("StreamService plugin has an unexpected type"));
    return *service;
}

}  // namespace ferrowind::capture
