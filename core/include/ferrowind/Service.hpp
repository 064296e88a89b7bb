// An HTTP resource of the local web server that is configured like a plugin.
#pragma once

#include <ferrowind/Exception.hpp>
#include <ferrowind/Plugin.hpp>

#include <dozi/http/plugin_service.hpp>
#include <dozi/http/request.hpp>
#include <dozi/tcp/connection.hpp>

#include <log4cplus/logger.h>

#include <string>
#include <vector>

namespace ferrowind {

class Service : public Plugin, public dozi::http::plugin_service {
public:
    class EmptyServiceResourceException : public Exception {
    public:
        explicit EmptyServiceResourceException(const std::string& plugin_id)
            : Exception("Service configuration does not define a resource: ", plugin_id) {}
    };
    class ServerIdOfServiceUnspecifiedException : public Exception {
    public:
        explicit ServerIdOfServiceUnspecifiedException(const std::string& plugin_id)
            : Exception("Service configuration includes a Service without a Server identifier: ", plugin_id) {
        }
    };
    class MissingConfigException : public Exception {
    public:
        explicit MissingConfigException(const std::string& plugin_id)
            : Exception("Service missing configuration: ", plugin_id) {}
    };

    static const std::string RESOURCE_ELEMENT_NAME;  // "Resource"
    static const std::string SERVER_ELEMENT_NAME;    // "Server"

    // `logger_name`: "stream." and the concrete class name.
    explicit Service(const std::string& logger_name);
    ~Service() override = default;

    // Name and Comment; Resource (required; one trailing "/" dropped); Server
    // (required until a server identifier has been set once).
    void setConfig(const Vocabulary& vocabulary, xmlNode* config) override;

    // Answers one request under the service's resource.
    void operator()(const dozi::http::request_ptr& request,
                    const dozi::tcp::connection_ptr& conn) override = 0;

    virtual void setPlatformConfig(PlatformConfig& config) { m_platform_config_ptr = &config; }
    virtual void updateCodecs(PlatformConfig& /*config*/) {}
    virtual void updateDatabases(PlatformConfig& /*config*/) {}
    virtual void updateReactors(PlatformConfig& /*config*/) {}
    // True exactly when permissions are given.
    virtual bool accessAllowed(xmlNode* permissions, const std::string& /*resource*/) const {
        return permissions != nullptr;
    }
    virtual std::string getPermissionType() const { return std::string(); }

    // Error replies: one ERROR record, then the server's standard page.
    virtual void handleBadRequest(const dozi::http::request_ptr& request,
                                  const dozi::tcp::connection_ptr& conn, const std::string& message);
    virtual void handleForbiddenRequest(const dozi::http::request_ptr& request,
                                        const dozi::tcp::connection_ptr& conn, const std::string& message);
    virtual void handleNotFoundRequest(const dozi::http::request_ptr& request,
                                       const dozi::tcp::connection_ptr& conn);
    virtual void handleMethodNotAllowed(const dozi::http::request_ptr& request,
                                        const dozi::tcp::connection_ptr& conn,
                                        const std::string& allowed_methods);
    virtual void handleServerError(const dozi::http::request_ptr& request,
                                   const dozi::tcp::connection_ptr& conn, const std::string& message);
    // 302 Found with a Location header and a small HTML body; nothing logged.
    virtual void handleRedirect(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn,
                                const std::string& location);

    // The platform configuration; MissingConfigException when none was given.
    PlatformConfig& getConfig() const;

    // The URL-decoded path elements after the resource: "/streams/a//b/"
    // under "/streams" gives a and b.
    void splitPathBranches(std::vector<std::string>& branches, const std::string& path) const;

    const std::string& getServerId() const { return m_server_id; }
    // The body of every redirect reply.
    static const std::string& getRedirectBody();

protected:
    log4cplus::Logger m_logger;
    PlatformConfig* m_platform_config_ptr = nullptr;
    std::string m_server_id;
};

}  // namespace ferrowind
