// STAND-INS for components not built yet; see marrowfin/standins/StandIns.hpp.
#include <marrowfin/standins/StandIns.hpp>

#include <ferrowind/Uuid.hpp>
#include <ferrowind/XmlNodes.hpp>

#include <dozi/algorithm.hpp>
#include <dozi/http/server.hpp>

#include <libxml/parser.h>
#include <log4cplus/logger.h>
#include <pcap/pcap.h>

#include <memory>

namespace ferrowind::capture::standins {

namespace {

std::string newSenderId() {
    static std::mutex mutex;
    static UuidGenerator generator;
    std::lock_guard lock(mutex);
    return generator().to_string();
}

bool hasContent(const xmlNode* node) { return node != nullptr && node->children != nullptr; }

// Whether this process may open capture devices at all (asked of the
// pseudo-device that captures on every interface).
bool mayCapture() {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_create("any", error);
    if (handle == nullptr) return true;  // cannot tell: list what there is
    const int status = pcap_activate(handle);
    pcap_close(handle);
    return status != PCAP_ERROR_PERM_DENIED;
}

}  // namespace

// SnifferReactor

SnifferReactor::SnifferReactor() { setLogger(log4cplus::Logger::getInstance("stream.SnifferReactor")); }

void SnifferReactor::start() { Reactor::start(); }
void SnifferReactor::stop() { Reactor::stop(); }

void SnifferReactor::query(std::ostream& out, const std::vector<std::string>& branches,
                           const QueryParams& params) {
    if (branches.size() <= 2 || branches[2] == "info") {
        Reactor::query(out, branches, params);
        return;
    }
    writePcapInterfaces(out);
}

void SnifferReactor::setMode(xmlNode* /*config*/) {}
void SnifferReactor::setProcessingThreadCount(unsigned int /*count*/) {}
void SnifferReactor::setEventTerms(const Vocabulary& /*vocabulary*/,
                                   const std::set<Vocabulary::TermRef>& /*terms*/) {}

void SnifferReactor::getInterfaceList(std::ostream& out, int mode) {
    if (mode != DPDK_CAPTURE_MODE) {
        writePcapInterfaces(out);
        return;
    }
    out << "<Sniffer>\n<Error>Dedicated capture is not available yet</Error>\n</Sniffer>\n";
}

void SnifferReactor::writePcapInterfaces(std::ostream& out) {
    out << "<Sniffer>\n";
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* devices = nullptr;
    if (pcap_findalldevs(&devices, error) != 0) {
        out << "<Error>" << dozi::algorithm::xml_encode(error) << "</Error>\n";
    } else {
        std::unique_ptr<pcap_if_t, void (*)(pcap_if_t*)> guard(devices, pcap_freealldevs);
        // The list is of the devices this process can capture on: none
        // without the rights to capture, whatever the system has.
        if (devices != nullptr && !mayCapture()) devices = nullptr;
        for (const pcap_if_t* device = devices; device != nullptr; device = device->next) {
            out << "<Interface>\n<Name>" << dozi::algorithm::xml_encode(device->name) << "</Name>\n";
            if (device->description != nullptr)
                out << "<Description>" << dozi::algorithm::xml_encode(device->description)
                    << "</Description>\n";
            if ((device->flags & PCAP_IF_LOOPBACK) != 0) out << "<Note>Loopback device</Note>\n";
            out << "</Interface>\n";
        }
        if (devices == nullptr) out << "<Note>Must be root/Administrator to see interfaces</Note>\n";
    }
    out << "</Sniffer>\n";
}

// StreamService

StreamService::StreamService() : Service("stream.StreamService") {}

void StreamService::operator()(const dozi::http::request_ptr& request,
                               const dozi::tcp::connection_ptr& conn) {
    dozi::http::server::handle_not_found_request(request, conn);
}

// Senders

StreamSender::StreamSender(CaptureRunMode mode, bool /*productTemplateEnabled*/, const std::string& /*host*/,
                           unsigned int /*port*/, bool /*https*/)
    : m_id(newSenderId()), m_run_mode(mode) {}

TarvikSenderHTTPEventCollector::TarvikSenderHTTPEventCollector(CaptureRunMode mode,
                                                               bool productTemplateEnabled)
    : TarvikSender(mode, productTemplateEnabled, "localhost", 8089, true) {}

TarvikSenderModularInput::TarvikSenderModularInput(CaptureRunMode mode, bool productTemplateEnabled)
    : TarvikSender(mode, productTemplateEnabled, "localhost", 8089, true) {}

void TarvikSenderModularInput::parseModularInputConfig(const std::string& text,
                                                       std::map<std::string, std::string>& /*params*/) {
    // The messages never repeat the text read: it carries the indexer's session key.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    auto resource = [root](const char* name) -> const xmlNode* {
        if (root == nullptr) return nullptr;
        if (xml::isElement(root, name)) return root;
        return (xml::isElement(root, "FwConfig") || xml::isElement(root, "DoziConfig"))
                   ? xml::findChild(root, name)
                   : nullptr;
    };
    const xmlNode* config = resource("input");
    if (!hasContent(config)) config = resource("items");
    if (!hasContent(config)) throw InputConfigException("No <input> or <items> found");
    if (const xmlNode* configuration = xml::findChild(config, "configuration")) {
        if (!hasContent(xml::findChild(configuration, "stanza")))
            throw InputConfigException("No <stanza> found in <configuration>");
    } else if (xml::findChild(config, "item") == nullptr) {
        throw InputConfigException("No <configuration> or <item> found");
    }
}

}  // namespace ferrowind::capture::standins

using namespace ferrowind::capture::standins;

extern "C" ferrowind::Reactor* dozi_create_SnifferReactor() { return new SnifferReactor(); }
extern "C" void dozi_destroy_SnifferReactor(ferrowind::Reactor* reactor) { delete reactor; }
extern "C" ferrowind::Service* dozi_create_StreamService() { return new StreamService(); }
extern "C" void dozi_destroy_StreamService(ferrowind::Service* service) { delete service; }
extern "C" ferrowind::Protocol* dozi_create_HTTPProtocol() { return new NullProtocol("HTTPProtocol"); }
extern "C" void dozi_destroy_HTTPProtocol(ferrowind::Protocol* protocol) { delete protocol; }
// No name: the flows it is handed stay "unknown" rather than named after the stand-in.
extern "C" ferrowind::Protocol* dozi_create_QosmosProtocol() { return new NullProtocol(""); }
extern "C" void dozi_destroy_QosmosProtocol(ferrowind::Protocol* protocol) { delete protocol; }
