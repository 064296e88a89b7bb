// The controller's own resources of the local HTTP interface (LocalInterface).
#include "LocalInterface.hpp"

#include <marrowfin/CaptureServer.hpp>

#include <ferrowind/Version.hpp>
#include <qosmos/DpiStatistics.hpp>

#include <dozi/http/response_writer.hpp>
#include <dozi/http/types.hpp>

#include <log4cplus/loggingmacros.h>

#include <sstream>

namespace ferrowind::capture {

using dozi::http::types;

LocalInterface::LocalInterface(const ControllerView& controller)
    : m_controller(controller.controller),
      m_mutex(controller.mutex),
      m_sniffer_config(controller.snifferConfig),
      m_protocol_config(controller.protocolConfig),
      m_sniffer_reactor(&controller.snifferReactor),
      m_key_store_service(&controller.keyStoreService),
      m_stream_service(controller.streamService),
      m_senders(controller.senders),
      m_run_mode(controller.runMode),
      m_logger(controller.logger) {}

void LocalInterface::addResources(dozi::http::server& server) {
    // Origin, Host and session checks run before any body is read; each
    // resource reads at most its own body limit.
    m_local_access.guard(server);
    server.add_resource(
        "/login", [this](const auto& req, const auto& conn) { handleLoginRequest(req, conn); },
        LocalAccess::LOGIN_BODY_MAX);
    server.add_resource(
        "/logout", [this](const auto& req, const auto& conn) { m_local_access.handleLogout(req, conn); },
        LocalAccess::LOGIN_BODY_MAX);
    server.add_resource(
        "/keystore", [this](const auto& req, const auto& conn) { handleKeyStoreRequest(req, conn); },
        LocalAccess::KEYSTORE_BODY_MAX);
    server.add_resource(
        "/config", [this](const auto& req, const auto& conn) { handleConfigRequest(req, conn); },
        LocalAccess::QUERY_BODY_MAX);
    server.add_resource(
        "/query/sniffer", [this](const auto& req, const auto& conn) { handleSnifferRequest(req, conn); },
        LocalAccess::QUERY_BODY_MAX);
    server.add_resource(
        "/senders", [this](const auto& req, const auto& conn) { handleSendersRequest(req, conn); },
        LocalAccess::QUERY_BODY_MAX);
    server.add_resource(
        "/streams", [this](const auto& req, const auto& conn) { handleStreamsRequest(req, conn); },
        STREAMS_BODY_MAX);
}

bool CaptureServer::getPathBranches(const dozi::http::request_ptr& request,
                                    std::vector<std::string>& branches, std::size_t first) {
    std::vector<std::string> parts;
    const std::string& path = request->get_resource();
    std::size_t begin = 0;
    for (;;) {
        const std::size_t slash = path.find('/', begin);
        parts.push_back(path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
        if (slash == std::string::npos) break;
        begin = slash + 1;
    }
    if (parts.size() < first) return false;
    if (!parts.empty() && parts.back().empty() && parts.size() > first) parts.pop_back();
    branches.insert(branches.end(), parts.begin() + static_cast<std::ptrdiff_t>(first), parts.end());
    return true;
}

void LocalInterface::handleLoginRequest(const dozi::http::request_ptr& request,
                                        const dozi::tcp::connection_ptr& conn) {
    // A session only for the administration token.
    m_local_access.handleLogin(request, conn);
}

void LocalInterface::handleKeyStoreRequest(const dozi::http::request_ptr& request,
                                           const dozi::tcp::connection_ptr& conn) {
    if (!m_login_sessions.isValid(request->get_cookie(FW_CAPTURE_LOGIN_COOKIE_ID))) {
        LOG4CPLUS_WARN(m_logger, "Key store request without a valid session from " << conn->get_remote_ip());
        dozi::http::server::handle_forbidden_request(request, conn, "Log in first (/login).");
        return;
    }
    (*m_key_store_service)(request, conn);
}

bool LocalInterface::isValidSnifferRequest(const dozi::http::request_ptr& request) const {
    return m_run_mode != CAPTURE_RUN_MODE_MODULAR_INPUT || request->get_method() == types::REQUEST_METHOD_GET;
}

void LocalInterface::handleSnifferRequest(const dozi::http::request_ptr& request,
                                          const dozi::tcp::connection_ptr& conn) {
    std::vector<std::string> branches;
    getPathBranches(request, branches, 1);
    if (!isValidSnifferRequest(request)) {
        dozi::http::server::handle_method_not_allowed(request, conn);
        return;
    }
    std::ostringstream body;
    {
        std::lock_guard lock(m_mutex);
        if (branches.empty()) {
            dozi::http::server::handle_not_found_request(request, conn);
            return;
        }
        if (request->get_method() != types::REQUEST_METHOD_GET) {
            dozi::http::server::handle_method_not_allowed(request, conn);
            return;
        }
        if (branches[0] == "config") {
            body << (branches.size() >= 3 && branches[2] == "protocol" ? m_protocol_config
                                                                       : m_sniffer_config);
        } else if (branches[0] == "query") {
            if (branches.size() <= 2) writeBeginFwStatsXML(body);
            m_sniffer_reactor->query(body, branches, request->get_queries());
            if (branches.size() <= 2) {
                writeDpiStatisticsXML(body);
                writeEndFwStatsXML(body);
            }
        } else {
            dozi::http::server::handle_not_found_request(request, conn);
            return;
        }
    }
    auto writer = dozi::http::response_writer::create(conn, *request);
    writer->get_response().add_header(types::HEADER_CONTENT_TYPE, types::CONTENT_TYPE_XML);
    writer->write(body.str());
    writer->send();
}

bool LocalInterface::isValidStreamsRequest(const dozi::http::request_ptr& request,
                                           const std::vector<std::string>& branches) const {
    if (m_run_mode != CAPTURE_RUN_MODE_MODULAR_INPUT) return true;
    const std::string& method = request->get_method();
    return method == types::REQUEST_METHOD_GET ||
           (method == types::REQUEST_METHOD_POST && branches.size() == 1);
}

void LocalInterface::handleStreamsRequest(const dozi::http::request_ptr& request,
                                          const dozi::tcp::connection_ptr& conn) {
    std::vector<std::string> branches;
    getPathBranches(request, branches, 2);
    if (!isValidStreamsRequest(request, branches)) {
        dozi::http::server::handle_method_not_allowed(request, conn);
        return;
    }
    if (answerCaptureNotReady(request, conn, branches)) return;
    try {
        m_stream_service.handleRequest(request, conn, branches);
    } catch (const std::exception& e) {
        dozi::http::server::handle_server_error(request, conn, e.what());
    }
}

// The web server starts before the first reload registers the "capture"
// stream; until then a forwarding instance's batch gets 503 with Retry-After
// (it keeps the batch and retries) rather than 404.
bool LocalInterface::answerCaptureNotReady(const dozi::http::request_ptr& request,
                                           const dozi::tcp::connection_ptr& conn,
                                           const std::vector<std::string>& branches) {
    if (request->get_method() != types::REQUEST_METHOD_POST || branches.size() != 1 ||
        branches[0] != CAPTURE_STREAM_ID || m_stream_service.findStream(CAPTURE_STREAM_ID))
        return false;
    auto writer = dozi::http::response_writer::create(conn, *request);
    writer->get_response().set_status_code(503);
    writer->get_response().set_status_message("Service Unavailable");
    writer->get_response().add_header("Retry-After", "1");
    writer->get_response().add_header(types::HEADER_CONTENT_TYPE, "text/plain");
    writer->write("The capture stream is not ready yet.\n");
    writer->send();
    return true;
}

bool LocalInterface::isValidSendersRequest(const dozi::http::request_ptr& request) const {
    return m_run_mode != CAPTURE_RUN_MODE_MODULAR_INPUT || request->get_method() == types::REQUEST_METHOD_GET;
}

namespace {
// The generator's text, copied out whole (empty when yajl reports an error).
std::string localInterfaceJsonText(YajlGen& gen) {
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    std::string text;
    if (yajl_gen_get_buf(gen.get(), &buf, &len) == yajl_gen_status_ok)
        text.assign(reinterpret_cast<const char*>(buf), len);
    yajl_gen_clear(gen.get());
    return text;
}
}  // namespace

void LocalInterface::handleSendersRequest(const dozi::http::request_ptr& request,
                                          const dozi::tcp::connection_ptr& conn) {
    std::vector<std::string> branches;
    getPathBranches(request, branches, 2);
    if (!isValidSendersRequest(request)) {
        dozi::http::server::handle_method_not_allowed(request, conn);
        return;
    }
    const bool get = request->get_method() == types::REQUEST_METHOD_GET;
    std::string body;
    {
        std::lock_guard lock(m_mutex);
        YajlGen gen;
        if (branches.empty()) {
            if (!get) {
                dozi::http::server::handle_method_not_allowed(request, conn);
                return;
            }
            m_senders.emitConfigs(gen);
        } else {
            bool known = true;
            const bool found = m_senders.withSender(branches[0], [&](components::StreamSender& sender) {
                if (branches.size() == 1) {
                    if (get) sender.emitConfig(gen);
                } else if (branches[1] == "streams") {
                    if (get) sender.emitStreams(gen);
                } else if (branches[1] == "connections") {
                    if (get) sender.emitStats(gen, false);
                } else {
                    known = false;
                }
            });
            if (!found || !known) {
                dozi::http::server::handle_not_found_request(request, conn);
                return;
            }
            if (!get) {
                dozi::http::server::handle_method_not_allowed(request, conn);
                return;
            }
        }
        body = localInterfaceJsonText(gen);
    }
    auto writer = dozi::http::response_writer::create(conn, *request);
    writer->get_response().add_header(types::HEADER_CONTENT_TYPE,
                                      components::StreamSender::JSON_CONTENT_TYPE);
    writer->write(body);
    writer->send();
}

void LocalInterface::handleConfigRequest(const dozi::http::request_ptr& request,
                                         const dozi::tcp::connection_ptr& conn) {
    std::vector<std::string> branches;
    getPathBranches(request, branches, 2);
    if (!branches.empty()) {
        if (branches[0] == "sniffer") {
            handleSnifferRequest(request, conn);
        } else {
            dozi::http::server::handle_not_found_request(request, conn);
        }
        return;
    }
    if (request->get_method() != types::REQUEST_METHOD_GET) {
        dozi::http::server::handle_method_not_allowed(request, conn, types::REQUEST_METHOD_GET);
        return;
    }
    std::ostringstream out;
    writeConfigXML(out);
    auto writer = dozi::http::response_writer::create(conn, *request);
    writer->write(out.str());
    writer->send();
}

void CaptureServer::writeConfigXML(std::ostream& out) const {
    std::lock_guard lock(m_mutex);
    writeBeginFwConfigXML(out);
    out << "\t<" << VERSION_ELEMENT_NAME << '>' << MARROWFIN_VERSION << "</" << VERSION_ELEMENT_NAME << ">\n";
    out << "\t<" << BUILD_ELEMENT_NAME << '>' << MARROWFIN_BUILD << "</" << BUILD_ELEMENT_NAME << ">\n";
    out << "\t<" << MODULAR_INPUT_MODE_ELEMENT_NAME << '>'
        << (m_run_mode == CAPTURE_RUN_MODE_MODULAR_INPUT ? "true" : "false") << "</"
        << MODULAR_INPUT_MODE_ELEMENT_NAME << ">\n";
    writeEndFwConfigXML(out);
}

}  // namespace ferrowind::capture
