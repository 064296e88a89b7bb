// The input module's standard-input configuration and its XML event stream
// on standard output.
#include <marrowfin/senders/TarvikSenderModularInput.hpp>

#include <marrowfin/streams/AggEventStream.hpp>

#include <ferrowind/XmlNodes.hpp>

#include <dozi/algorithm.hpp>
#include <dozi/scheduler.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <yajl/yajl_gen.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>

namespace ferrowind {

namespace modinput_detail {

std::string paramOf(const std::map<std::string, std::string>& params, const char* name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Looks the element up as a configuration resource of the document; null
// when the document has it without children. The document carries the
// indexer's session key: no message here repeats its text.
xmlNode* inputResource(const std::string& document, const char* name) {
    try {
        return ConfigManager::createResourceConfig(name, document.data(), document.size());
    } catch (const ConfigManager::MissingResourceElementException&) {
        throw TarvikSender::InputConfigException("No <input> or <items> found");
    } catch (const std::exception&) {
        throw TarvikSender::InputConfigException(
            "Unable to parse the configuration read from standard input");
    }
}

}  // namespace modinput_detail

TarvikSenderModularInput::TarvikSenderModularInput(int mode, bool localConfig)
    : TarvikSender(mode, localConfig), m_out(&std::cout) {
    m_logger = log4cplus::Logger::getInstance("stream.TarvikSenderModularInput");
    m_queue.setMaxSize(DEFAULT_MAX_EVENT_QUEUE_SIZE);
}

TarvikSenderModularInput::~TarvikSenderModularInput() {
    try {
        stop();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Error while stopping stream sender " << m_id << ": " << e.what());
    }
}

void TarvikSenderModularInput::parseModularInputConfig(const std::string& document,
                                                       std::map<std::string, std::string>& params) {
    xmlNode* nodes = nullptr;
    try {
        nodes = modinput_detail::inputResource(document, "input");
    } catch (const InputConfigException&) {
        nodes = nullptr;
    }
    if (nodes == nullptr) {
        nodes = modinput_detail::inputResource(document, "items");
        if (nodes == nullptr) throw InputConfigException("No <input> or <items> found");
    }
    std::unique_ptr<xmlNode, void (*)(xmlNode*)> owner(nodes, [](xmlNode* n) { xmlFreeNodeList(n); });

    std::string text;
    if (ConfigManager::getConfigOption("session_key", text, nodes)) m_key = text;
    if (ConfigManager::getConfigOption("checkpoint_dir", text, nodes) && m_config_manager) {
        // The manager is the controller, which is not const; the indexer
        // decides where this input's data lives.
        const_cast<ConfigManager*>(m_config_manager)->setDataDirectory(text);
    }
    if (const xmlNode* configuration = xml::findElement(nodes, "configuration")) {
        const xmlNode* stanza = xml::findChild(configuration, "stanza");
        if (stanza == nullptr || stanza->children == nullptr)
            throw InputConfigException("No <stanza> found in <configuration>");
    } else if (xml::findElement(nodes, "item") == nullptr) {
        throw InputConfigException("No <configuration> or <item> found");
    }

    setDefaultIndex(modinput_detail::paramOf(params, "index"));
    setTarvikHost(modinput_detail::paramOf(params, "host"));
    if (!m_use_config_templates) {
        const std::string location = modinput_detail::paramOf(params, "ondrell_app_location");
        if (location.empty()) throw MissingAppLocationException();
        if (!parseOndrellAppLocation(location)) throw InvalidAppLocationException();
    }
    if (const std::string id = modinput_detail::paramOf(params, "marrowfin_id"); !id.empty())
        m_marrowfin_id = id;
    if (const std::string verify = modinput_detail::paramOf(params, "sslVerifyServerCert"); !verify.empty())
        m_verify_server_cert = verify == "true" || verify == "yes" || verify == "1";
    if (m_encrypted && m_verify_server_cert) {
        if (const std::string ca = modinput_detail::paramOf(params, "rootCA"); !ca.empty()) {
            std::error_code ec;
            if (std::filesystem::exists(ca, ec))
                m_ca_file = ca;
            else
                LOG4CPLUS_ERROR(m_logger, "SSL Certificate file "
                                              << ca
                                              << " is missing. Certificate verification will not be done");
        }
        std::string name = modinput_detail::paramOf(params, "sslCommonNameToCheck");
        if (name.empty()) name = m_host;
        m_common_name = modinput_detail::lowerAscii(name);
    }
}

void TarvikSenderModularInput::setConfig(const Vocabulary& /*vocabulary*/, xmlNode* config) {
    std::uint64_t maxSize = DEFAULT_MAX_EVENT_QUEUE_SIZE;
    ConfigManager::getConfigOption("MaxEventQueueSize", maxSize, config);
    m_queue.setMaxSize(maxSize);
    if (!ConfigManager::getConfigOption("ConfigTemplateLocation", m_config_template_location, config))
        m_config_template_location.clear();
    if (m_use_config_templates) {
        checkTemplateLocation();
    } else {
        std::string token;
        if (ConfigManager::getConfigOption("AuthToken", token, config)) updateAuthToken(token);
    }
    updateConfigSource();
}

void TarvikSenderModularInput::updateStreams(StreamCollection& streams) {
    // Each event leaves its stream at once: the output queue is the cache here.
    for (const StreamPtr& stream : streams)
        if (!dynamic_cast<const AggEventStream*>(stream.get())) stream->setMax(1);
    TarvikSender::updateStreams(streams);
}

void TarvikSenderModularInput::sendStreamData(Stream& stream, SerializedEvents events,
                                              std::size_t /*count*/) {
    const std::string& index = stream.getIndex().empty() ? m_default_index : stream.getIndex();
    for (const SerializedEvent& event : events)
        stream.addRawBytes(sendDataStandardOut(stream.getSource(), stream.getSourcetype(), index,
                                               event.m_json, event.m_time, stream.isStatsOnly()));
}

std::uint64_t TarvikSenderModularInput::sendDataStandardOut(const std::string& source,
                                                            const std::string& sourcetype,
                                                            const std::string& index, std::string_view data,
                                                            const boost::posix_time::ptime& time,
                                                            bool statsOnly) {
    // Ill-formed UTF-8 and characters XML cannot carry become U+FFFD, so the
    // stream always stays well-formed.
    std::string escaped = dozi::algorithm::xml_encode(data);
    const std::uint64_t length = escaped.size();
    if (length > MAX_EVENT_SIZE) {
        LOG4CPLUS_ERROR(m_logger, "Event size=" << length << " exceeds 64MB maximum; discarding");
        return 0;
    }
    if (statsOnly) return length;
    auto* node = new EventOutputNode;
    node->source = source;
    node->sourcetype = sourcetype;
    node->index = index;
    node->data = std::move(escaped);
    node->time = time;
    // A full queue refuses only the newcomer: what waits is kept.
    if (!m_queue.push(node) && !(m_file_input && pushAfterWriting(node))) {
        delete node;
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    return length;
}

std::uint64_t TarvikSenderModularInput::sendInternalData(const std::string& name, const std::string& data,
                                                         const boost::posix_time::ptime& time) {
    return sendDataStandardOut("stream", Stream::STREAM_COLON_STR + name, "_internal", data, time, false);
}

std::uint64_t TarvikSenderModularInput::sendLogData(const boost::posix_time::ptime& now,
                                                    const std::vector<std::string>& records) {
    std::uint64_t bytes = 0;
    for (const std::string& record : records) bytes += sendInternalData("log", record, now);
    return bytes;
}

std::uint64_t TarvikSenderModularInput::sendStatsData(const boost::posix_time::ptime& now) {
    YajlGen gen;
    YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit("timestamp", now);
    gen.jsonEmit(RUN_MODE, m_run_mode);
    gen.jsonEmit("eventQueueCeiling", static_cast<long long>(m_queue.takeCeiling()));
    if (m_config_manager) m_config_manager->emitStats(gen, false);
    YajlGen::validateStatus(gen.mapClose());
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    return sendInternalData("stats", std::string(reinterpret_cast<const char*>(buf), len), now);
}

std::uint64_t TarvikSenderModularInput::writeXMLEvent(const EventOutputNode& node) {
    using dozi::algorithm::xml_encode;
    using dozi::algorithm::xml_form;
    std::ostream& out = *m_out;
    out << EVENT_OPEN_TAG;
    if (!node.time.is_not_a_date_time()) {
        const auto sinceEpoch = node.time - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
        const auto seconds = static_cast<std::int32_t>(sinceEpoch.total_seconds());
        const auto millis = static_cast<int>((sinceEpoch.total_milliseconds() % 1000 + 1000) % 1000);
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03d", millis);
        out << "<time>" << seconds << fraction << "</time>";
    }
    // These come from the App and the indexer: escaped like the data.
    if (!node.index.empty()) out << "<index>" << xml_encode(node.index, xml_form::text) << "</index>";
    if (!m_tarvik_host.empty()) out << "<host>" << xml_encode(m_tarvik_host, xml_form::text) << "</host>";
    if (!node.source.empty()) out << "<source>" << xml_encode(node.source, xml_form::text) << "</source>";
    if (!node.sourcetype.empty())
        out << "<sourcetype>" << xml_encode(node.sourcetype, xml_form::text) << "</sourcetype>";
    out << "<data>" << node.data << "</data></event>";
    m_bytes_sent.fetch_add(node.data.size());
    return node.data.size();
}

void TarvikSenderModularInput::writeQueue() {
    if (const std::uint64_t dropped = m_dropped.exchange(0); dropped != 0)
        LOG4CPLUS_ERROR(m_logger, "Event queue overflow; dropping " << dropped << " events");
    for (EventOutputNode* node = m_queue.detach(); node != nullptr;) {
        EventOutputNode* next = node->next;
        writeXMLEvent(*node);
        delete node;
        node = next;
    }
}

// Back-pressure for file input: the producer writes the queue out itself
// (under the timer's mutex, as the timer does) and so waits for the output.
bool TarvikSenderModularInput::pushAfterWriting(EventOutputNode* node) {
    std::lock_guard lock(m_timer_mutex);
    if (m_queue.push(node)) return true;
    // Also while stop() waits for the last flows to close: until the stream is closed, the
    // queue can still be written out.
    if (m_closed || !m_running) return false;
    writeQueue();
    return m_queue.push(node);
}

void TarvikSenderModularInput::flushOutputBuffer(const boost::system::error_code& ec) {
    std::unique_lock lock(m_timer_mutex);
    if (!ec && !m_stopping) {
        writeQueue();
        m_out->flush();
        if (!m_scheduler) return;
        if (!m_timer) m_timer = std::make_unique<boost::asio::deadline_timer>(m_scheduler->get_io_service());
        m_timer->expires_at(boost::posix_time::microsec_clock::universal_time() +
                            boost::posix_time::microseconds(250000));
        m_timer->async_wait([this](const boost::system::error_code& e) { flushOutputBuffer(e); });
        return;
    }
    LOG4CPLUS_DEBUG(m_logger, "Shutting down output timer");
    m_timer_running = false;
    m_timer_cv.notify_all();
    writeQueue();
}

void TarvikSenderModularInput::start() {
    if (m_running) return;
    TarvikSender::start();
    *m_out << "<stream>\n";
    m_out->flush();
    {
        std::lock_guard lock(m_timer_mutex);
        m_stopping = false;
        m_closed = false;
        m_timer_running = true;
    }
    flushOutputBuffer(boost::system::error_code());
}

void TarvikSenderModularInput::stop() {
    if (!m_running) return;
    TarvikSender::stop();
    {
        std::unique_lock lock(m_timer_mutex);
        const bool armed = m_timer != nullptr;
        m_timer.reset();
        m_stopping = true;
        // The cancelled handler drains the queue; without a running
        // scheduler it never comes, so the drain happens here.
        if (!armed ||
            !m_timer_cv.wait_for(lock, std::chrono::seconds(5), [this] { return !m_timer_running; })) {
            m_timer_running = false;
            writeQueue();
        }
        writeQueue();
        *m_out << "</stream>\n";
        m_out->flush();
        m_closed = true;
    }
}

}  // namespace ferrowind
