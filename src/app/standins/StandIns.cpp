// STAND-INS for components not built yet; see marrowfin/standins/StandIns.hpp.
#include <marrowfin/standins/StandIns.hpp>

#include <ferrowind/Uuid.hpp>
#include <ferrowind/XmlNodes.hpp>

#include <dozi/http/server.hpp>

#include <libxml/parser.h>
#include <log4cplus/logger.h>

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

}  // namespace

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

extern "C" ferrowind::Service* dozi_create_StreamService() { return new StreamService(); }
extern "C" void dozi_destroy_StreamService(ferrowind::Service* service) { delete service; }
extern "C" ferrowind::Protocol* dozi_create_HTTPProtocol() { return new NullProtocol("HTTPProtocol"); }
extern "C" void dozi_destroy_HTTPProtocol(ferrowind::Protocol* protocol) { delete protocol; }
