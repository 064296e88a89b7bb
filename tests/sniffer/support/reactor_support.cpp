#include "reactor_support.hpp"

#include <sniffer/PacketDispatcher.hpp>
#include <sniffer/PcapPacketProcessor.hpp>

#include <ferrowind/YajlGen.hpp>
#include <ferrowind/keystore/KeyStore.hpp>

#include <libxml/parser.h>
#include <pcap/pcap.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace reactortest {

std::vector<std::string>& FileCaptureStrategy::files() {
    static std::vector<std::string> list;
    return list;
}

bool& FileCaptureStrategy::holdOpen() {
    static bool hold = false;
    return hold;
}

FileCaptureStrategy::Registration::Registration() {
    // The replay hands packets to the default threaded processors, whatever
    // an earlier fixture of the program registered for the mode.
    PacketProcessorStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, nullptr);
    NetworkCaptureStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, [](SnifferReactor& r) {
        return std::unique_ptr<NetworkCaptureStrategy>(new FileCaptureStrategy(r));
    });
}
FileCaptureStrategy::Registration::~Registration() {
    NetworkCaptureStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, nullptr);
}

FileCaptureStrategy::~FileCaptureStrategy() {
    m_stop = true;
    joinAll();
}

void FileCaptureStrategy::joinAll() {
    for (auto& t : m_threads)
        if (t.joinable()) t.join();
    m_threads.clear();
}

void FileCaptureStrategy::startCaptures() {
    joinAll();
    m_stop = false;
    if (files().empty()) return;
    m_running_sources = static_cast<int>(files().size());
    m_reactor.setCaptureFinishedFlag(false);
    for (const std::string& f : files())
        m_threads.emplace_back([this, f, hold = holdOpen()] { replay(f, hold); });
}

void FileCaptureStrategy::stopCaptures() {
    m_reactor.setCaptureFinishedFlag(true);
    m_stop = true;
    joinAll();
}

void FileCaptureStrategy::emitStats(YajlGen& gen) const {
    gen.jsonEmit("lastErrorCode", static_cast<long long>(getLastErrorCode()));
}

namespace {

// Each file is a source of its own, named as a capture device names it;
// packets keep pointing at the name after their source has ended.
const char* sourceName(const std::string& file) {
    static std::mutex mutex;
    static std::set<std::string> names;
    std::lock_guard lock(mutex);
    return names.insert(file).first->c_str();
}

}  // namespace

void FileCaptureStrategy::replay(const std::string& file, bool hold) {
    char err[PCAP_ERRBUF_SIZE];
    const char* source_name = sourceName(file);
    pcap_t* pcap = pcap_open_offline(file.c_str(), err);
    PacketProcessorStrategy* processors = m_reactor.getProcessorStrategy();
    if (pcap != nullptr) {
        // The capture thread's own hand-over: every packet waits for room.
        PacketDispatcher dispatcher(processors->dispatchSettings(), true);
        const int link = pcap_datalink(pcap);
        pcap_pkthdr* hdr;
        const u_char* bytes;
        while (!m_stop && pcap_next_ex(pcap, &hdr, &bytes) == 1) {
            DSSL_Pkt pkt{};
            std::vector<u_char> frame(bytes, bytes + hdr->caplen);
            pkt.capture_time = hdr->ts;
            pkt.wire_length = hdr->len;
            pkt.source_name = source_name;
            pkt.source_id = source_name;
            if (!m_packet_builder.decodeEthPacket(&pkt, static_cast<uint8_t>(link), frame.data(),
                                                  hdr->caplen))
                continue;
            DSSLPktKeepSessionHash(&pkt);
            if (dispatcher.dispatch(&pkt, nullptr, m_stop)) ++m_dispatched;
        }
        dispatcher.flushWaiting(m_stop);
        pcap_close(pcap);
    } else {
        m_last_error_code = -1;
    }
    // Every packet is with its processor before the source counts as ended.
    processors->drainProcessors();
    while (hold && !m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --m_running_sources;
    m_reactor.captureFinished();
}

boost::tribool ChunkProtocol::readNext(bool request, const char* data, std::size_t length, void*,
                                       boost::posix_time::ptime, boost::posix_time::ptime,
                                       EventContainer& events, boost::system::error_code&) {
    ++m_chunks;
    EventPtr event;
    EventFactory().create(event, flowtest::term("test.chunk-event"));
    event->insert(flowtest::term("test.dir"), request ? 1u : 2u);
    if (data != nullptr)
        event->setString(flowtest::term(request ? "flow.cs-content" : "flow.sc-content"), data, length);
    events.push_back(event);
    return boost::indeterminate;
}

std::string capture(const std::string& name) {
    for (const char* dir : {"tests/sniffer/captures/", "tests/dssl/ssl-captures/", "tests/dssl/captures/"}) {
        const std::string path = flowtest::sourceFile(std::string(dir) + name);
        if (std::ifstream(path).good()) return path;
    }
    throw std::runtime_error("no capture " + name);
}

ReactorFixture::ReactorFixture()
    : root(boost::filesystem::temp_directory_path() /
           boost::filesystem::unique_path("mf-reactor-%%%%-%%%%")) {
    boost::filesystem::create_directories(root / "default");
    boost::filesystem::create_directories(root / "local");
    manager = std::make_unique<ConfigManager>((root / "default" / "marrowfin.xml").string());
    reactor.setId("sniffer");
    reactor.setConfigManager(*manager);
    reactor.setProtocol(std::make_shared<ChunkProtocol>());
    reactor.addConnection("test", [this](EventPtr e) {
        if (on_event) on_event(e);
        Collected c;
        const Vocabulary& v = flowtest::vocabulary();
        c.type = v.getTerm(e->getType()).id;
        c.flow_id = flowtest::text(*e, "flow.flow-id");
        c.stack = flowtest::text(*e, "flow.protocol-stack");
        c.bucket = flowtest::text(*e, "flow.capture-bucket-date");
        if (c.type == "test.chunk-event") {
            c.dir = flowtest::u32(*e, "test.dir");
            c.content = flowtest::text(*e, c.dir == 1 ? "flow.cs-content" : "flow.sc-content");
        } else {
            unsigned cs = 0, sc = 0;
            e->getUInt(flowtest::term("flow.cs-packets"), cs);
            e->getUInt(flowtest::term("flow.sc-packets"), sc);
            c.packets = cs + sc;
        }
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(c));
    });
}

ReactorFixture::~ReactorFixture() {
    reactor.stop();
    boost::system::error_code ec;
    boost::filesystem::remove_all(root, ec);
}

void ReactorFixture::configure(const std::string& options, unsigned threads) {
    // The processors take their count from the reactor element, as the programs' do.
    const std::string threads_element =
        options.find("<ProcessingThreads>") == std::string::npos
            ? "<ProcessingThreads>" + std::to_string(threads) + "</ProcessingThreads>"
            : std::string();
    const std::string text = "<Reactor><Workspace>w</Workspace><Capture><Name>file</Name></Capture>" +
                             threads_element + options + "</Reactor>";
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET),
        xmlFreeDoc);
    if (!doc) throw std::runtime_error("bad test XML");
    if (!m_mode_set) {
        const std::string mode = "<FwConfig><ProcessingThreads>" + std::to_string(threads) +
                                 "</ProcessingThreads><PacketProcessingSleepInterval>1000"
                                 "</PacketProcessingSleepInterval></FwConfig>";
        std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> mdoc(
            xmlReadMemory(mode.data(), static_cast<int>(mode.size()), nullptr, nullptr, XML_PARSE_NONET),
            xmlFreeDoc);
        reactor.setMode(xmlDocGetRootElement(mdoc.get()));
        m_mode_set = true;
    }
    reactor.setConfig(flowtest::vocabulary(), xmlDocGetRootElement(doc.get())->children);
}

void ReactorFixture::run(const std::vector<std::string>& files) {
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    FileCaptureStrategy::files() = files;
    reactor.start();
    for (int i = 0; i < 6000 && reactor.isRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reactor.isRunning()) throw std::runtime_error("the replay did not finish");
}

void ReactorFixture::addKey(const std::string& pem_file) {
    std::ifstream in(pem_file);
    std::stringstream pem;
    pem << in.rdbuf();
    KeyStore store(KeyStore::getKeyStoreDirectory(manager->getConfigFile()));
    store.addKey("<Key><Name>test</Name><PEM>" + pem.str() + "</PEM></Key>");
}

std::vector<Collected> ReactorFixture::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

}  // namespace reactortest
