// An HTTP request: method, resource (the path as requested and the one a
// redirect made of it), query string and the query parameters of the query
// string and of a URL-encoded form body.
#pragma once

#include <dozi/http/message.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace dozi::http {

class request : public message {
public:
    request() = default;
    explicit request(const std::string& resource) : m_resource(resource), m_original_resource(resource) {}

    void clear() override;
    // method, " ", resource ["?" query], " ", version
    std::string get_first_line() const override;

    const std::string& get_method() const { return m_method; }
    void set_method(const std::string& method) { m_method = method; }

    // The resource (path without the query string) and the one originally
    // requested; a redirect changes only the first.
    const std::string& get_resource() const { return m_resource; }
    const std::string& get_original_resource() const { return m_original_resource; }
    void set_resource(const std::string& resource) { m_resource = m_original_resource = resource; }
    void change_resource(const std::string& resource) { m_resource = resource; }

    const std::string& get_query_string() const { return m_query_string; }
    void set_query_string(const std::string& query) { m_query_string = query; }

    const types::query_params& get_queries() const { return m_query_params; }
    types::query_params& get_queries() { return m_query_params; }
    const std::string& get_query(std::string_view name) const { return get_value(m_query_params, name); }
    bool has_query(std::string_view name) const { return m_query_params.find(name) != m_query_params.end(); }
    void add_query(const std::string& name, const std::string& value) {
        insert_last(m_query_params, name, value);
    }
    void change_query(const std::string& name, const std::string& value) {
        change_value(m_query_params, name, value);
    }
    void delete_query(std::string_view name) { delete_value(m_query_params, name); }

    // Authenticated user of the request; empty when there is none.
    const std::string& get_user() const { return m_user; }
    void set_user(const std::string& user) { m_user = user; }

private:
    std::string m_method = types::REQUEST_METHOD_GET;
    std::string m_resource;
    std::string m_original_resource;
    std::string m_query_string;
    types::query_params m_query_params;
    std::string m_user;
};

using request_ptr = std::shared_ptr<request>;

}  // namespace dozi::http
