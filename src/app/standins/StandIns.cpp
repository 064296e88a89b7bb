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

}  // namespace ferrowind::capture::standins

using namespace ferrowind::capture::standins;

extern "C" ferrowind::Service* dozi_create_StreamService() { return new StreamService(); }
extern "C" void dozi_destroy_StreamService(ferrowind::Service* service) { delete service; }
extern "C" ferrowind::Protocol* dozi_create_HTTPProtocol() { return new NullProtocol("HTTPProtocol"); }
extern "C" void dozi_destroy_HTTPProtocol(ferrowind::Protocol* protocol) { delete protocol; }
// No name: the flows it is handed stay "unknown" rather than named after the stand-in.
extern "C" ferrowind::Protocol* dozi_create_QosmosProtocol() { return new NullProtocol(""); }
extern "C" void dozi_destroy_QosmosProtocol(ferrowind::Protocol* protocol) { delete protocol; }
