// HTTP/1.x server on a scheduler: requests go to the resource that is the
// longest prefix of their path (the empty resource catches everything else),
// after redirects have replaced the path. A body is read only once its
// route is known and the header filter has let the request through; bodies
// over the resource's (or else the server's) maximum content length are
// refused with 413. Transfer codings other than a lone "chunked" are refused
// with 400. TLS is served from a PEM file that holds the key and the
// certificate.
#pragma once

#include <dozi/http/request.hpp>
#include <dozi/scheduler.hpp>
#include <dozi/tcp/connection.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace dozi::http {

namespace detail {
class server_core;
}

class server {
public:
    using request_handler_t = std::function<void(const request_ptr&, const tcp::connection_ptr&)>;
    using error_handler_t =
        std::function<void(const request_ptr&, const tcp::connection_ptr&, const std::string&)>;
    // Sees each request once its header is read and routed (redirects done),
    // before any of its body is read. Returning false means the filter has
    // answered (or dropped) the request; the connection then closes.
    using header_filter_t = std::function<bool(const request_ptr&, const tcp::connection_ptr&)>;

    static constexpr std::size_t DEFAULT_CONTENT_MAX = 1024 * 1024;
    static constexpr std::size_t HEADER_MAX = 64 * 1024;
    // redirects applied to one request at most (a cycle ends in a 500)
    static constexpr unsigned MAX_REDIRECTS = 10;
    // Longest wait for the peer on a connection (TLS handshake, each read of a
    // request and each write of a response): a client that stays silent, or
    // stops reading, does not hold its socket for ever.
    static constexpr std::chrono::seconds DEFAULT_READ_TIMEOUT{60};
    // Longest time from the start of reading a request to having all of it:
    // a client that trickles its header or body a byte at a time within
    // the read time-out is closed at this deadline.
    static constexpr std::chrono::seconds DEFAULT_REQUEST_TIMEOUT{120};
    // open connections at most; further ones are closed when accepted
    static constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 256;
    // request paths are cut to this length in the log
    static constexpr std::size_t LOG_PATH_MAX = 200;
    // refusals (413, 400, connection cap, deadline) logged per second at most
    static constexpr unsigned REFUSAL_LOG_RATE = 10;

    explicit server(scheduler& sched, unsigned int port = 0);
    server(scheduler& sched, const boost::asio::ip::tcp::endpoint& endpoint);
    // Stops listening and closes idle connections (does not wait).
    virtual ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Binds and listens (the scheduler gains a user); throws
    // boost::system::system_error when the address cannot be bound.
    void start();
    // Stops accepting and closes idle connections; requests being handled
    // finish and their connections close. With `wait_until_finished`, returns
    // only when every connection is closed (not from a handler thread).
    void stop(bool wait_until_finished = false);
    // Waits until the server has stopped and its connections are closed.
    void join();
    bool is_listening() const;
    std::size_t get_connections() const;

    // the port actually bound once listening (useful with port 0)
    void set_port(unsigned int port);
    unsigned int get_port() const;
    void set_address(const boost::asio::ip::address& address);
    boost::asio::ip::address get_address() const;
    void set_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);
    boost::asio::ip::tcp::endpoint get_endpoint() const;

    // TLS: the key file holds the private key and the certificate chain (PEM);
    // loading it switches TLS on. Throws error::ssl_setup when it cannot be used.
    void set_ssl_key_file(const std::string& pem_key_file);
    void set_ssl_flag(bool ssl_flag);
    bool get_ssl_flag() const;
    boost::asio::ssl::context& get_ssl_context_type();

    // Resources and redirects; a trailing "/" is ignored ("/" is the empty resource).
    void add_resource(const std::string& resource, request_handler_t handler);
    // With its own body limit, which replaces the server's for that resource.
    void add_resource(const std::string& resource, request_handler_t handler, std::size_t max_content_length);
    void set_header_filter(header_filter_t filter);
    void remove_resource(const std::string& resource);
    void add_redirect(const std::string& requested_resource, const std::string& new_resource);
    void clear();

    void set_max_content_length(std::size_t n);
    std::size_t get_max_content_length() const;

    // For connections accepted from now on; zero waits without limit.
    void set_read_timeout(std::chrono::steady_clock::duration timeout);
    std::chrono::steady_clock::duration get_read_timeout() const;
    // For requests started from now on; zero waits without limit.
    void set_request_timeout(std::chrono::steady_clock::duration timeout);
    // Zero leaves the number of connections open.
    void set_max_connections(std::size_t n);
    // Connections one peer address may hold (zero: any number up to the
    // cap), so that one client cannot take every slot.
    void set_max_connections_per_peer(std::size_t n);

    // Replace the standard replies for bad requests, unknown resources and
    // exceptions that escape a handler.
    void set_bad_request_handler(request_handler_t h);
    void set_not_found_handler(request_handler_t h);
    void set_error_handler(error_handler_t h);

    // The standard replies: an HTML page with the status, written on the
    // connection, which is then finished. The server-error page names files
    // by their last component only: the client learns nothing of the
    // server's directories.
    static void handle_bad_request(const request_ptr& req, const tcp::connection_ptr& conn);
    static void handle_not_found_request(const request_ptr& req, const tcp::connection_ptr& conn);
    static void handle_server_error(const request_ptr& req, const tcp::connection_ptr& conn,
                                    const std::string& error_msg);
    static void handle_forbidden_request(const request_ptr& req, const tcp::connection_ptr& conn,
                                         const std::string& error_msg);
    // The Allow header is set when `allowed_methods` is not empty.
    static void handle_method_not_allowed(const request_ptr& req, const tcp::connection_ptr& conn,
                                          const std::string& allowed_methods = std::string());

    static std::string strip_trailing_slash(const std::string& str);
    // `text` with every absolute path ("/a/b/file") cut to its last component.
    static std::string hide_paths(const std::string& text);
    // A request path as it may go to the log: control bytes escaped, cut to LOG_PATH_MAX bytes.
    static std::string log_path(const std::string& path);

private:
    std::shared_ptr<detail::server_core> m_core;
};

using server_ptr = std::shared_ptr<server>;

}  // namespace dozi::http
