// An HTTP response: status code and message, and the method of the request
// it answers (a response to HEAD carries no body).
#pragma once

#include <dozi/http/message.hpp>
#include <dozi/http/request.hpp>

#include <memory>
#include <string>

namespace dozi::http {

class response : public message {
public:
    // status 200 with no status message yet
    response() = default;
    // A response to `req`: 200 "OK", the request's method, chunked bodies
    // allowed for HTTP/1.1 requests.
    explicit response(const request& req);

    // status 200 "OK", no request method, no headers, cookies or body
    void clear() override;
    // version, " ", status code, " ", status message
    std::string get_first_line() const override;

    // Takes over the request's method and whether it can take chunked bodies.
    void update_request_info(const request& req);

    unsigned get_status_code() const { return m_status_code; }
    void set_status_code(unsigned code) { m_status_code = code; }
    const std::string& get_status_message() const { return m_status_message; }
    void set_status_message(const std::string& msg) { m_status_message = msg; }

    const std::string& get_request_method() const { return m_request_method; }
    void set_request_method(const std::string& method) { m_request_method = method; }

    // True when the response has no body whatever its headers say: a response
    // to HEAD, 1xx, 204 and 304.
    bool is_content_length_implied() const;

private:
    unsigned m_status_code = types::RESPONSE_CODE_OK;
    std::string m_status_message;
    std::string m_request_method;
};

using response_ptr = std::shared_ptr<response>;

}  // namespace dozi::http
