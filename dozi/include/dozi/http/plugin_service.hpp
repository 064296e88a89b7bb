// Base of the HTTP services a server calls for a resource (and of the
// plugins created by name that serve HTTP).
#pragma once

#include <dozi/error.hpp>
#include <dozi/http/request.hpp>
#include <dozi/tcp/connection.hpp>

#include <string>

namespace dozi::http {

class plugin_service {
public:
    plugin_service() = default;
    virtual ~plugin_service() = default;
    plugin_service(const plugin_service&) = delete;
    plugin_service& operator=(const plugin_service&) = delete;

    // Answers one request for the service's resource.
    virtual void operator()(const request_ptr& request, const tcp::connection_ptr& conn) = 0;

    // Sets an option; the base knows none and refuses each with bad_arg.
    virtual void set_option(const std::string& name, const std::string& /*value*/) {
        DOZI_THROW_EXCEPTION(error::bad_arg(name));
    }
    virtual void start() {}
    virtual void stop() {}

    void set_resource(const std::string& resource) { m_resource = resource; }
    const std::string& get_resource() const { return m_resource; }

    // The part of `resource` after the service's resource and the "/" that
    // follows it ("" when nothing follows).
    std::string get_relative_resource(const std::string& resource) const {
        if (resource.size() <= m_resource.size()) return std::string();
        std::size_t start = m_resource.size();
        if (resource[start] == '/') ++start;
        return resource.substr(start);
    }

private:
    std::string m_resource;
};

}  // namespace dozi::http
