#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Service.hpp>

#include <dozi/algorithm.hpp>
#include <dozi/http/response_writer.hpp>
#include <dozi/http/server.hpp>
#include <dozi/http/types.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

namespace ferrowind {

const std::string Service::RESOURCE_ELEMENT_NAME = "Resource";
const std::string Service::SERVER_ELEMENT_NAME = "Server";

Service::Service(const std::string& logger_name) : m_logger(log4cplus::Logger::getInstance(logger_name)) {}

void Service::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    Plugin::setConfig(vocabulary, config);
    std::string resource;
    if (!ConfigManager::getConfigOption(RESOURCE_ELEMENT_NAME, resource, config)) {
        throw EmptyServiceResourceException(m_plugin_id);
    }
    if (resource.back() == '/') resource.pop_back();
    set_resource(resource);
    if (m_server_id.empty() && !ConfigManager::getConfigOption(SERVER_ELEMENT_NAME, m_server_id, config)) {
        throw ServerIdOfServiceUnspecifiedException(m_plugin_id);
    }
}

PlatformConfig& Service::getConfig() const {
    if (!m_platform_config_ptr) throw MissingConfigException(m_plugin_id);
    return *m_platform_config_ptr;
}

void Service::splitPathBranches(std::vector<std::string>& branches, const std::string& path) const {
    const std::string& resource = get_resource();
    // The character after the resource is the separator and is skipped.
    const std::string rest = path.size() > resource.size()
                                 ? dozi::algorithm::url_decode(path.substr(resource.size() + 1))
                                 : std::string();
    boost::algorithm::split(branches, rest, boost::algorithm::is_any_of("/"),
                            boost::algorithm::token_compress_on);
    if (!branches.empty() && branches.back().empty()) branches.pop_back();
}

void Service::handleBadRequest(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn,
                               const std::string& message) {
    LOG4CPLUS_ERROR(m_logger, message);
    dozi::http::server::handle_bad_request(request, conn);
}

void Service::handleForbiddenRequest(const dozi::http::request_ptr& request,
                                     const dozi::tcp::connection_ptr& conn, const std::string& message) {
    const std::string& user = request->get_user();
    LOG4CPLUS_ERROR(m_logger, message << " (user: " << (user.empty() ? "none" : user) << ")");
    dozi::http::server::handle_forbidden_request(request, conn, message);
}

void Service::handleNotFoundRequest(const dozi::http::request_ptr& request,
                                    const dozi::tcp::connection_ptr& conn) {
    LOG4CPLUS_ERROR(m_logger, "The requested URL was not found: "
                                  << dozi::http::server::log_path(request->get_resource()));
    dozi::http::server::handle_not_found_request(request, conn);
}

void Service::handleMethodNotAllowed(const dozi::http::request_ptr& request,
                                     const dozi::tcp::connection_ptr& conn,
                                     const std::string& allowed_methods) {
    LOG4CPLUS_ERROR(m_logger, "Method " << dozi::http::server::log_path(request->get_method())
                                        << " not allowed for requested URL: "
                                        << dozi::http::server::log_path(request->get_resource()));
    dozi::http::server::handle_method_not_allowed(request, conn, allowed_methods);
}

void Service::handleServerError(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn,
                                const std::string& message) {
    LOG4CPLUS_ERROR(m_logger, message);
    dozi::http::server::handle_server_error(request, conn, message);
}

const std::string& Service::getRedirectBody() {
    static const std::string body =
        " <!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 "
        "Transitional//EN\"\"http://www.w3.org/TR/html4/loose.dtd\">\r\n"
        "<html>\r\n"
        "<head>\r\n"
        "<title>Redirect</title>\r\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">\r\n"
        "</head>\r\n"
        "<body>\r\n"
        "<h1>302 Found.</h1>\r\n"
        "</body>\r\n"
        "</html>\r\n"
        " ";
    return body;
}

void Service::handleRedirect(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn,
                             const std::string& location) {
    using dozi::http::types;
    auto writer = dozi::http::response_writer::create(conn, request);  // finishes the connection when sent
    writer->get_response().set_status_code(types::RESPONSE_CODE_FOUND);
    writer->get_response().set_status_message(types::RESPONSE_MESSAGE_FOUND);
    writer->get_response().add_header(types::HEADER_LOCATION, location);
    writer->write(getRedirectBody());
    writer->send();
}

}  // namespace ferrowind
