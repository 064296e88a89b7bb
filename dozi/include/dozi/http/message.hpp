// Common part of HTTP requests and responses: version, header, cookie and
// body storage, and the state a parser leaves in a message.
#pragma once

#include <dozi/http/types.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>

namespace dozi::http {

// No bound on the body a reader accepts.
inline constexpr std::uint64_t NO_CONTENT_LIMIT = std::numeric_limits<std::uint64_t>::max();

class message {
public:
    // How much of the body a parser saw: nothing, cut off, resumed after a
    // gap in the captured data, or all of it.
    enum data_status_t { STATUS_NONE = 0, STATUS_TRUNCATED = 1, STATUS_PARTIAL = 2, STATUS_OK = 3 };

    message() = default;
    virtual ~message() = default;
    message(const message&) = default;
    message& operator=(const message&) = default;
    message(message&&) = default;
    message& operator=(message&&) = default;

    // Back to the state after construction.
    virtual void clear();

    // Start line as it goes on the wire, without CRLF.
    virtual std::string get_first_line() const = 0;

    // version
    std::uint16_t get_version_major() const { return m_version_major; }
    std::uint16_t get_version_minor() const { return m_version_minor; }
    void set_version_major(std::uint16_t v) { m_version_major = v; }
    void set_version_minor(std::uint16_t v) { m_version_minor = v; }
    std::string get_version_string() const;  // "HTTP/1.1"

    // headers, in the order they were added (the first field of a name is
    // the one get_header returns; a changed header keeps its place)
    const types::headers& get_headers() const { return m_headers; }
    types::headers& get_headers() { return m_headers; }
    const std::string& get_header(std::string_view name) const;
    bool has_header(std::string_view name) const { return m_headers.count(name) != 0; }
    void add_header(const std::string& name, const std::string& value) { m_headers.emplace(name, value); }
    void change_header(const std::string& name, const std::string& value) { m_headers.assign(name, value); }
    void delete_header(std::string_view name) { m_headers.erase(name); }

    // cookies ("Cookie" fields of a request, "Set-Cookie" fields of a response)
    const types::cookie_params& get_cookies() const { return m_cookie_params; }
    types::cookie_params& get_cookies() { return m_cookie_params; }
    const std::string& get_cookie(std::string_view name) const { return get_value(m_cookie_params, name); }
    bool has_cookie(std::string_view name) const {
        return m_cookie_params.find(name) != m_cookie_params.end();
    }
    void add_cookie(const std::string& name, const std::string& value) {
        insert_last(m_cookie_params, name, value);
    }
    void change_cookie(const std::string& name, const std::string& value) {
        change_value(m_cookie_params, name, value);
    }
    void delete_cookie(std::string_view name) { delete_value(m_cookie_params, name); }

    // body: the declared length and the bytes kept may differ when a parser
    // keeps only part of a large body
    std::size_t get_content_length() const { return m_content_length; }
    void set_content_length(std::size_t n) { m_content_length = n; }
    // Makes the body buffer as long as the content length and returns it.
    char* create_content_buffer();
    // Replaces the body and sets the content length to its size.
    void set_content(std::string_view data);
    // The same, taking over the string's buffer (no copy of a large body).
    void take_content(std::string&& data) {
        m_content = std::move(data);
        m_content_length = m_content.size();
    }
    void append_content(std::string_view data);
    void clear_content();
    // Moves the body out (its buffer to be reused); the message is left
    // without content.
    std::string release_content() {
        std::string content = std::move(m_content);
        m_content.clear();
        m_content_length = 0;
        return content;
    }
    // The kept body; always NUL-terminated, never null.
    const char* get_content() const { return m_content.c_str(); }
    std::size_t get_content_buffer_size() const { return m_content.size(); }
    std::string_view get_content_view() const { return m_content; }

    // state set by whoever built or parsed the message
    bool is_valid() const { return m_is_valid; }
    void set_is_valid(bool valid = true) { m_is_valid = valid; }
    bool get_chunks_supported() const { return m_chunks_supported; }
    void set_chunks_supported(bool b) { m_chunks_supported = b; }
    bool is_chunked() const { return m_is_chunked; }
    void set_chunked(bool b) { m_is_chunked = b; }
    data_status_t get_status() const { return m_data_status; }
    void set_status(data_status_t s) { m_data_status = s; }
    const std::string& get_raw_headers() const { return m_raw_headers; }
    void set_raw_headers(const std::string& raw) { m_raw_headers = raw; }
    void append_raw_headers(std::string_view raw) { m_raw_headers.append(raw); }

    // peer that sent the message (unspecified when unknown)
    const boost::asio::ip::address& get_remote_ip() const { return m_remote_ip; }
    void set_remote_ip(const boost::asio::ip::address& ip) { m_remote_ip = ip; }

    // True when the connection may stay open after this message: HTTP/1.1
    // unless "Connection: close", HTTP/1.0 only with "Connection: keep-alive".
    bool check_keep_alive() const;

    // The message's bytes as they go on a kept-alive connection, and reading
    // exactly one message back into a request or response: write_message and
    // read_message of <dozi/http/message_io.hpp>.
    std::size_t write(std::ostream& out, boost::system::error_code& ec, bool headers_only = false) const;
    bool read(std::istream& in, boost::system::error_code& ec,
              std::uint64_t max_content_length = NO_CONTENT_LIMIT);

protected:
    static const std::string& get_value(const ihash_multimap& map, std::string_view name);
    static void change_value(ihash_multimap& map, const std::string& name, const std::string& value);
    static void delete_value(ihash_multimap& map, std::string_view name);

private:
    std::uint16_t m_version_major = 1;
    std::uint16_t m_version_minor = 1;
    types::headers m_headers;
    types::cookie_params m_cookie_params;
    std::string m_content;
    std::size_t m_content_length = 0;
    bool m_is_valid = false;
    bool m_chunks_supported = false;
    bool m_is_chunked = false;
    data_status_t m_data_status = STATUS_NONE;
    std::string m_raw_headers;
    boost::asio::ip::address m_remote_ip;
};

}  // namespace dozi::http
