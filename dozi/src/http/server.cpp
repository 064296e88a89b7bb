#include <dozi/http/server.hpp>

#include <dozi/algorithm.hpp>
#include <dozi/error.hpp>
#include <dozi/http/form.hpp>
#include <dozi/http/response_writer.hpp>

#include "wire.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <boost/asio/bind_executor.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>

namespace dozi::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

void send_page(const request_ptr& req, const tcp::connection_ptr& conn, unsigned code,
               const std::string& body, const std::string& allow = std::string(),
               response_writer::finished_handler_t finished = {}) {
    auto writer = response_writer::create(conn, *req, std::move(finished));
    writer->get_response().set_status_code(code);
    writer->get_response().set_status_message(types::get_response_message(code));
    writer->get_response().add_header(types::HEADER_CONTENT_TYPE, types::CONTENT_TYPE_HTML);
    if (!allow.empty()) writer->get_response().add_header(types::HEADER_ALLOW, allow);
    writer->write(body);
    writer->send();
}

std::string page(const std::string& title, const std::string& body) {
    return "<html><head>\n<title>" + title + "</title>\n</head><body>\n" + body + "\n</body></html>\n";
}

using request_parser_t = wire::request_parser;

// how long a refused request's remaining bytes are read and dropped
constexpr int LINGER_SECONDS = 2;

// The request as far as it was read (for the error replies sent when reading fails).
request_ptr make_request(const bhttp::request<wire::string_body>& msg, const tcp::connection_ptr& conn) {
    auto req = std::make_shared<request>();
    req->set_method(std::string(msg.method_string()));
    std::string target(msg.target());
    std::size_t q = target.find('?');
    req->set_resource(target.substr(0, q));
    if (q != std::string::npos) req->set_query_string(target.substr(q + 1));
    req->set_version_major(static_cast<std::uint16_t>(msg.version() / 10));
    req->set_version_minor(static_cast<std::uint16_t>(msg.version() % 10));
    auto& headers = req->get_headers();
    for (const auto& field : msg)
        headers.emplace(std::string(field.name_string()), std::string(field.value()));
    req->set_remote_ip(conn->get_remote_ip());
    return req;
}

}  // namespace

namespace detail {

class server_core : public std::enable_shared_from_this<server_core> {
public:
    server_core(scheduler& sched, const boost::asio::ip::tcp::endpoint& endpoint)
        : m_scheduler(sched),
          m_endpoint(endpoint),
          m_logger(log4cplus::Logger::getInstance("dozi.http.server")) {}

    void start();
    void stop(bool wait);
    void join();
    void handle_request(const request_ptr& req, const tcp::connection_ptr& conn);
    // True when a refusal may be logged now; counts those that may not.
    bool may_log_refusal();

    struct resource_entry {
        server::request_handler_t handler;
        std::size_t max_content_length = 0;  // 0: the server's
    };

    scheduler& m_scheduler;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    boost::asio::ip::tcp::endpoint m_endpoint;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    bool m_listening = false;
    bool m_ssl_flag = false;
    // Made when first needed: a TLS context costs a program that never
    // listens (reading a capture file) a noticeable part of its start.
    std::shared_ptr<boost::asio::ssl::context> m_ssl_context;
    // The caller holds m_mutex.
    boost::asio::ssl::context& ssl_context_locked() {
        if (!m_ssl_context)
            m_ssl_context =
                std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        return *m_ssl_context;
    }
    std::map<std::string, resource_entry> m_resources;
    std::map<std::string, std::string> m_redirects;
    std::size_t m_max_content_length = server::DEFAULT_CONTENT_MAX;
    std::chrono::steady_clock::duration m_read_timeout = server::DEFAULT_READ_TIMEOUT;
    std::chrono::steady_clock::duration m_request_timeout = server::DEFAULT_REQUEST_TIMEOUT;
    std::size_t m_max_connections = server::DEFAULT_MAX_CONNECTIONS;
    std::size_t m_max_connections_per_peer = 0;
    server::header_filter_t m_header_filter;
    server::request_handler_t m_bad_request_handler = &server::handle_bad_request;
    server::request_handler_t m_not_found_handler = &server::handle_not_found_request;
    server::error_handler_t m_server_error_handler = &server::handle_server_error;
    // open connections; busy while a request is being answered
    std::map<tcp::connection_ptr, bool> m_connections;
    // connections refused before their body was read: closed with a linger
    std::map<tcp::connection_ptr, bool> m_unread_body;
    log4cplus::Logger m_logger;

    std::mutex m_log_mutex;
    std::chrono::steady_clock::time_point m_log_window{};
    unsigned m_logged_in_window = 0;
    unsigned long m_refusals_not_logged = 0;

private:
    // One request being read: its parser, its deadline and, once the header
    // is in, the request built from it.
    struct exchange {
        explicit exchange(boost::asio::io_context& io) : deadline(io) {}
        request_parser_t parser;
        boost::asio::steady_timer deadline;
        request_ptr req;
        bool complete = false;  // read (or refused): the deadline no longer applies
        void stop_deadline() {
            complete = true;
            deadline.cancel();
        }
    };
    using exchange_ptr = std::shared_ptr<exchange>;

    void accept_next();  // with m_mutex held
    void handle_accept(const tcp::connection_ptr& conn, const error_code& ec);
    void read_request(const tcp::connection_ptr& conn);
    void handle_header(const tcp::connection_ptr& conn, const exchange_ptr& ex, const error_code& ec);
    void read_body(const tcp::connection_ptr& conn, const exchange_ptr& ex);
    void handle_read_error(const tcp::connection_ptr& conn, const exchange_ptr& ex, const error_code& ec);
    void refuse(const tcp::connection_ptr& conn, const request_ptr& req, unsigned code,
                const std::string& title, const std::string& text);
    bool mark_busy(const tcp::connection_ptr& conn);
    void dispatch(const tcp::connection_ptr& conn, const exchange_ptr& ex);
    void finish_connection(const tcp::connection_ptr& conn);
    void close_connection(const tcp::connection_ptr& conn);
    void lingering_close(const tcp::connection_ptr& conn);
    void drain(const tcp::connection_ptr& conn, const std::shared_ptr<boost::asio::steady_timer>& timer,
               const std::shared_ptr<std::array<char, 8192>>& buffer);
    bool find_request_handler(const std::string& resource, server::request_handler_t& handler,
                              std::size_t* max_content_length = nullptr) const;
    // The resource after redirects; false for a redirect cycle.
    bool resolve_redirects(std::string& resource) const;
};

void server_core::start() {
    {
        std::lock_guard lock(m_mutex);
        if (m_listening) return;
    }
    m_scheduler.add_active_user();
    std::lock_guard lock(m_mutex);
    try {
        ssl_context_locked();  // every accepted connection shares it
        auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(m_scheduler.get_io_service());
        acceptor->open(m_endpoint.protocol());
        acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
        acceptor->bind(m_endpoint);
        acceptor->listen();
        m_endpoint = acceptor->local_endpoint();
        m_acceptor = std::move(acceptor);
    } catch (...) {
        m_scheduler.remove_active_user();
        throw;
    }
    m_listening = true;
    LOG4CPLUS_INFO(m_logger, "Starting server on port " << m_endpoint.port());
    accept_next();
}

void server_core::accept_next() {
    std::weak_ptr<server_core> weak = weak_from_this();
    auto conn = tcp::connection::create(m_scheduler.get_io_service(), m_ssl_context, m_ssl_flag,
                                        [weak](const tcp::connection_ptr& c) {
                                            if (auto self = weak.lock()) {
                                                self->finish_connection(c);
                                            } else {
                                                c->close();
                                            }
                                        });
    conn->set_read_timeout(m_read_timeout);
    conn->async_accept(*m_acceptor, [self = shared_from_this(), conn](const error_code& ec) {
        self->handle_accept(conn, ec);
    });
}

void server_core::handle_accept(const tcp::connection_ptr& conn, const error_code& ec) {
    std::lock_guard lock(m_mutex);
    if (!m_listening || ec == boost::asio::error::operation_aborted) return;
    if (ec) {
        // out of descriptors and the like: try again shortly rather than spin
        LOG4CPLUS_WARN(m_logger, "Error accepting connection: " << ec.message());
        auto timer = std::make_shared<boost::asio::steady_timer>(m_scheduler.get_io_service());
        timer->expires_after(std::chrono::milliseconds(100));
        timer->async_wait([self = shared_from_this(), timer](const error_code&) {
            std::lock_guard relock(self->m_mutex);
            if (self->m_listening) self->accept_next();
        });
        return;
    }
    if (m_max_connections != 0 && m_connections.size() >= m_max_connections) {
        // Over the cap: the newcomer is closed at once, the others keep going.
        if (may_log_refusal())
            LOG4CPLUS_WARN(m_logger, "Connection from " << conn->get_remote_ip() << " refused: "
                                                        << m_connections.size() << " connections are open");
        conn->close();
        accept_next();
        return;
    }
    if (m_max_connections_per_peer != 0) {
        const auto peer = conn->get_remote_ip();
        std::size_t held = 0;
        for (const auto& [open, busy] : m_connections) held += open->get_remote_ip() == peer;
        if (held >= m_max_connections_per_peer) {
            if (may_log_refusal())
                LOG4CPLUS_WARN(m_logger, "Connection from " << peer << " refused: it holds " << held
                                                            << " connections already");
            conn->close();
            accept_next();
            return;
        }
    }
    m_connections.emplace(conn, false);
    accept_next();
    boost::asio::post(conn->get_executor(), [self = shared_from_this(), conn] {
        conn->async_handshake_server([self, conn](const error_code& hec) {
            if (hec) {
                LOG4CPLUS_DEBUG(self->m_logger, "TLS handshake failed: " << hec.message());
                self->close_connection(conn);
            } else {
                self->read_request(conn);
            }
        });
    });
}

bool server_core::may_log_refusal() {
    std::lock_guard lock(m_log_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - m_log_window >= std::chrono::seconds(1)) {
        if (m_refusals_not_logged != 0)
            LOG4CPLUS_WARN(m_logger, m_refusals_not_logged << " more refused requests were not logged");
        m_log_window = now;
        m_logged_in_window = 0;
        m_refusals_not_logged = 0;
    }
    if (m_logged_in_window < server::REFUSAL_LOG_RATE) {
        ++m_logged_in_window;
        return true;
    }
    ++m_refusals_not_logged;
    return false;
}

void server_core::read_request(const tcp::connection_ptr& conn) {
    auto ex = std::make_shared<exchange>(m_scheduler.get_io_service());
    ex->parser.header_limit(server::HEADER_MAX);
    std::chrono::steady_clock::duration deadline;
    {
        std::lock_guard lock(m_mutex);
        ex->parser.body_limit(m_max_content_length);
        deadline = m_request_timeout;
    }
    if (deadline != std::chrono::steady_clock::duration::zero()) {
        ex->deadline.expires_after(deadline);
        // Closing the socket fails the pending read, which ends the exchange.
        ex->deadline.async_wait(boost::asio::bind_executor(
            conn->get_executor(), [self = shared_from_this(), conn, ex](const error_code& tec) {
                if (tec || ex->complete) return;
                if (self->may_log_refusal())
                    LOG4CPLUS_WARN(self->m_logger, "Request from " << conn->get_remote_ip()
                                                                   << " not complete in time: closed");
                error_code ignored;
                conn->get_socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
                conn->get_socket().close(ignored);
            }));
    }
    bhttp::async_read_header(*conn, conn->get_read_buffer(), ex->parser,
                             [self = shared_from_this(), conn, ex](const error_code& ec, std::size_t) {
                                 self->handle_header(conn, ex, ec);
                             });
}

bool server_core::mark_busy(const tcp::connection_ptr& conn) {
    std::lock_guard lock(m_mutex);
    auto it = m_connections.find(conn);
    if (it == m_connections.end()) return false;
    it->second = true;
    return true;
}

// Refuses a request whose body may still be on its way: the reply goes out,
// then the connection lingers and closes.
void server_core::refuse(const tcp::connection_ptr& conn, const request_ptr& req, unsigned code,
                         const std::string& title, const std::string& text) {
    if (!mark_busy(conn)) return;
    conn->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
    send_page(req, conn, code, page(title, text), std::string(),
              [self = shared_from_this(), conn](const error_code&) { self->lingering_close(conn); });
}

bool server_core::resolve_redirects(std::string& resource) const {
    std::lock_guard lock(m_mutex);
    for (unsigned n = 0; n <= server::MAX_REDIRECTS; ++n) {
        auto it = m_redirects.find(resource);
        if (it == m_redirects.end()) return true;
        resource = server::strip_trailing_slash(it->second);
    }
    return false;
}

void server_core::handle_header(const tcp::connection_ptr& conn, const exchange_ptr& ex,
                                const error_code& ec) {
    if (ec) {
        handle_read_error(conn, ex, ec);
        return;
    }
    auto& msg = ex->parser.get();
    request_ptr req = make_request(msg, conn);
    ex->req = req;

    // Only a lone, final "chunked" is understood; anything else would leave
    // the body's end to a guess that a proxy in front may make differently.
    const auto codings = msg.equal_range(bhttp::field::transfer_encoding);
    if (codings.first != codings.second) {
        std::string coding(codings.first->value());
        boost::algorithm::trim(coding);
        if (std::next(codings.first) != codings.second || !boost::algorithm::iequals(coding, "chunked") ||
            msg.count(bhttp::field::content_length) != 0) {
            ex->stop_deadline();
            if (may_log_refusal())
                LOG4CPLUS_WARN(m_logger, "Request with an unsupported transfer coding from "
                                             << conn->get_remote_ip() << ": refused");
            refuse(conn, req, types::RESPONSE_CODE_BAD_REQUEST, "400 Bad Request",
                   "<h1>Bad Request</h1>\n<p>Unsupported transfer coding.</p>");
            return;
        }
    }

    auto cookies = msg.equal_range(bhttp::field::cookie);
    for (auto it = cookies.first; it != cookies.second; ++it)
        parse_cookie_header(req->get_cookies(), std::string_view(it->value().data(), it->value().size()),
                            false);
    parse_url_encoded(req->get_queries(), req->get_query_string());

    // Route first: the filter sees where the request goes, and the resource
    // decides how much body it takes.
    std::string resource = server::strip_trailing_slash(req->get_resource());
    std::size_t limit = 0;
    server::request_handler_t unused;
    if (resolve_redirects(resource)) {
        if (resource != server::strip_trailing_slash(req->get_resource())) req->change_resource(resource);
        find_request_handler(resource, unused, &limit);
    }
    server::header_filter_t filter;
    {
        std::lock_guard lock(m_mutex);
        if (limit == 0 || limit > m_max_content_length) limit = m_max_content_length;
        filter = m_header_filter;
    }
    if (filter) {
        // Busy while the filter answers; marked before the call, since its
        // reply may finish the connection at any time after.
        {
            std::lock_guard lock(m_mutex);
            auto it = m_connections.find(conn);
            if (it == m_connections.end()) return;
            it->second = true;
            if (!ex->parser.is_done()) m_unread_body[conn] = true;
        }
        // a refusal closes the connection (dispatch sets it for the others)
        conn->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
        bool admitted = false;
        try {
            admitted = filter(req, conn);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, e.what());
            ex->stop_deadline();
            close_connection(conn);
            return;
        }
        if (!admitted) {
            ex->stop_deadline();
            conn->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
            return;
        }
        std::lock_guard lock(m_mutex);
        m_unread_body.erase(conn);
        auto it = m_connections.find(conn);
        if (it != m_connections.end()) it->second = false;
    }
    if (!ex->parser.is_done()) {
        const auto length = ex->parser.content_length();
        if (length && *length > limit) {
            ex->stop_deadline();
            if (may_log_refusal())
                LOG4CPLUS_WARN(m_logger, "Request body over the maximum content length for "
                                             << server::log_path(resource) << " from "
                                             << conn->get_remote_ip());
            refuse(conn, req, types::RESPONSE_CODE_PAYLOAD_TOO_LARGE, "413 Payload Too Large",
                   "<h1>Payload Too Large</h1>\n<p>The request body is larger than this server accepts.</p>");
            return;
        }
        ex->parser.body_limit(limit);
    }
    if (ex->parser.is_done()) {
        dispatch(conn, ex);
        return;
    }
    // A client that waits for "100 Continue" gets it now that the header is
    // accepted (an announced body over the limit was refused above).
    if (boost::algorithm::iequals(msg[bhttp::field::expect], "100-continue") && msg.version() >= 11) {
        static const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
        conn->async_write(boost::asio::buffer(continue_line),
                          [self = shared_from_this(), conn, ex](const error_code& wec, std::size_t) {
                              if (wec) {
                                  ex->stop_deadline();
                                  self->close_connection(conn);
                              } else {
                                  self->read_body(conn, ex);
                              }
                          });
        return;
    }
    read_body(conn, ex);
}

void server_core::read_body(const tcp::connection_ptr& conn, const exchange_ptr& ex) {
    bhttp::async_read(*conn, conn->get_read_buffer(), ex->parser,
                      [self = shared_from_this(), conn, ex](const error_code& ec, std::size_t) {
                          if (ec) {
                              self->handle_read_error(conn, ex, ec);
                          } else {
                              self->dispatch(conn, ex);
                          }
                      });
}

void server_core::handle_read_error(const tcp::connection_ptr& conn, const exchange_ptr& ex,
                                    const error_code& ec) {
    ex->stop_deadline();
    const bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (!parse_error || !conn->is_open()) {
        // the peer left or the server is closing the connection
        close_connection(conn);
        return;
    }
    auto& parser = ex->parser;
    request_ptr req =
        ex->req ? ex->req
                : (parser.is_header_done() ? make_request(parser.get(), conn) : std::make_shared<request>());
    if (ec == bhttp::error::body_limit) {
        if (may_log_refusal())
            LOG4CPLUS_WARN(m_logger,
                           "Request body over the maximum content length from " << conn->get_remote_ip());
        refuse(conn, req, types::RESPONSE_CODE_PAYLOAD_TOO_LARGE, "413 Payload Too Large",
               "<h1>Payload Too Large</h1>\n<p>The request body is larger than this server accepts.</p>");
        return;
    }
    if (!mark_busy(conn)) return;
    conn->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
    if (may_log_refusal()) LOG4CPLUS_DEBUG(m_logger, "Invalid HTTP request: " << ec.message());
    server::request_handler_t handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_bad_request_handler;
    }
    handler(req, conn);
}

void server_core::dispatch(const tcp::connection_ptr& conn, const exchange_ptr& ex) {
    ex->stop_deadline();
    auto& msg = ex->parser.get();
    request_ptr req = ex->req;
    if (req->get_method() == types::REQUEST_METHOD_POST &&
        boost::algorithm::istarts_with(req->get_header(types::HEADER_CONTENT_TYPE),
                                       types::CONTENT_TYPE_URLENCODED))
        parse_url_encoded(req->get_queries(), msg.body());
    req->take_content(std::move(msg.body()));
    req->set_chunked(msg.chunked());
    req->set_is_valid(true);
    req->set_status(message::STATUS_OK);

    bool listening;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_connections.find(conn);
        if (it == m_connections.end()) return;
        it->second = true;
        listening = m_listening;
    }
    if (!listening || !msg.keep_alive()) {
        conn->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
    } else if (conn->get_read_buffer().size() > 0) {
        conn->set_lifecycle(tcp::connection::LIFECYCLE_PIPELINED);
    } else {
        conn->set_lifecycle(tcp::connection::LIFECYCLE_KEEPALIVE);
    }
    handle_request(req, conn);
}

bool server_core::find_request_handler(const std::string& resource, server::request_handler_t& handler,
                                       std::size_t* max_content_length) const {
    std::lock_guard lock(m_mutex);
    const std::string* best = nullptr;
    for (const auto& [prefix, entry] : m_resources) {
        const bool match =
            prefix.empty() || resource == prefix ||
            (resource.size() > prefix.size() && resource.compare(0, prefix.size(), prefix) == 0 &&
             resource[prefix.size()] == '/');
        if (match && (!best || prefix.size() > best->size())) {
            best = &prefix;
            handler = entry.handler;
            if (max_content_length) *max_content_length = entry.max_content_length;
        }
    }
    return best != nullptr;
}

void server_core::handle_request(const request_ptr& req, const tcp::connection_ptr& conn) {
    server::request_handler_t not_found;
    server::error_handler_t on_error;
    {
        std::lock_guard lock(m_mutex);
        not_found = m_not_found_handler;
        on_error = m_server_error_handler;
    }
    try {
        // Redirects were applied when the header was routed.
        std::string resource = server::strip_trailing_slash(req->get_resource());
        if (!resolve_redirects(resource)) {
            on_error(
                req, conn,
                "Maximum number of redirects (" + std::to_string(server::MAX_REDIRECTS) +
                    ") exceeded for requested resource: " + server::log_path(req->get_original_resource()));
            return;
        }
        server::request_handler_t handler;
        if (!find_request_handler(resource, handler)) {
            LOG4CPLUS_DEBUG(m_logger, "No resource for request: " << server::log_path(req->get_resource()));
            not_found(req, conn);
            return;
        }
        handler(req, conn);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, e.what());
        on_error(req, conn, e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(m_logger, "caught unrecognized exception");
        on_error(req, conn, "caught unrecognized exception");
    }
}

void server_core::finish_connection(const tcp::connection_ptr& conn) {
    bool linger = false;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_connections.find(conn);
        if (it == m_connections.end()) return;
        if (m_unread_body.erase(conn) != 0) {
            linger = true;
        } else if (m_listening && conn->get_keep_alive() && conn->is_open()) {
            it->second = false;
        } else {
            m_connections.erase(it);
            conn->close();
            if (m_connections.empty()) m_stopped.notify_all();
            return;
        }
    }
    if (linger) {
        // refused before its body was read: let the reply reach the client
        lingering_close(conn);
        return;
    }
    // the next request, on the connection's strand
    boost::asio::post(conn->get_executor(), [self = shared_from_this(), conn] { self->read_request(conn); });
}

void server_core::close_connection(const tcp::connection_ptr& conn) {
    std::lock_guard lock(m_mutex);
    conn->close();
    m_unread_body.erase(conn);
    if (m_connections.erase(conn) && m_connections.empty()) m_stopped.notify_all();
}

// Closing a socket with unread bytes makes the kernel reset the connection,
// and a client still sending its body could lose our answer with it: stop
// sending, read and drop what still comes for a while, then close.
void server_core::lingering_close(const tcp::connection_ptr& conn) {
    error_code ec;
    conn->get_socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        close_connection(conn);
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(m_scheduler.get_io_service());
    timer->expires_after(std::chrono::seconds(LINGER_SECONDS));
    timer->async_wait(boost::asio::bind_executor(conn->get_executor(),
                                                 [self = shared_from_this(), conn](const error_code& tec) {
                                                     if (!tec) self->close_connection(conn);
                                                 }));
    drain(conn, timer, std::make_shared<std::array<char, 8192>>());
}

void server_core::drain(const tcp::connection_ptr& conn,
                        const std::shared_ptr<boost::asio::steady_timer>& timer,
                        const std::shared_ptr<std::array<char, 8192>>& buffer) {
    conn->get_socket().async_read_some(
        boost::asio::buffer(*buffer),
        [self = shared_from_this(), conn, timer, buffer](const error_code& ec, std::size_t) {
            if (ec) {
                timer->cancel();
                self->close_connection(conn);
            } else {
                self->drain(conn, timer, buffer);
            }
        });
}

void server_core::stop(bool wait) {
    bool was_listening;
    {
        std::lock_guard lock(m_mutex);
        was_listening = m_listening;
        if (m_listening) {
            m_listening = false;
            LOG4CPLUS_INFO(m_logger, "Shutting down server on port " << m_endpoint.port());
            error_code ec;
            m_acceptor->close(ec);
            // idle connections close now; busy ones when their reply is out
            for (const auto& [conn, busy] : m_connections) {
                conn->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
                if (!busy) boost::asio::post(conn->get_executor(), [c = conn] { c->close(); });
            }
        }
    }
    if (was_listening) m_scheduler.remove_active_user();
    if (wait && m_scheduler.is_running()) join();
}

void server_core::join() {
    std::unique_lock lock(m_mutex);
    m_stopped.wait(lock, [this] { return !m_listening && m_connections.empty(); });
}

}  // namespace detail

// server

server::server(scheduler& sched, unsigned int port)
    : server(sched,
             boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), static_cast<unsigned short>(port))) {}

server::server(scheduler& sched, const boost::asio::ip::tcp::endpoint& endpoint)
    : m_core(std::make_shared<detail::server_core>(sched, endpoint)) {}

server::~server() {
    try {
        m_core->stop(false);
    } catch (...) {
    }
}

void server::start() { m_core->start(); }
void server::stop(bool wait_until_finished) { m_core->stop(wait_until_finished); }
void server::join() { m_core->join(); }

bool server::is_listening() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_listening;
}

std::size_t server::get_connections() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_connections.size();
}

void server::set_port(unsigned int port) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_endpoint.port(static_cast<unsigned short>(port));
}

unsigned int server::get_port() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_endpoint.port();
}

void server::set_address(const boost::asio::ip::address& address) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_endpoint.address(address);
}

boost::asio::ip::address server::get_address() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_endpoint.address();
}

void server::set_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_endpoint = endpoint;
}

boost::asio::ip::tcp::endpoint server::get_endpoint() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_endpoint;
}

void server::set_ssl_key_file(const std::string& pem_key_file) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    try {
        ctx->set_options(boost::asio::ssl::context::default_workarounds |
                         boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                         boost::asio::ssl::context::single_dh_use);
        ctx->use_certificate_chain_file(pem_key_file);
        ctx->use_private_key_file(pem_key_file, boost::asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        DOZI_THROW_EXCEPTION(error::ssl_setup(pem_key_file + ": " + e.what()));
    }
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_ssl_context = std::move(ctx);
    m_core->m_ssl_flag = true;
}

void server::set_ssl_flag(bool ssl_flag) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_ssl_flag = ssl_flag;
}

bool server::get_ssl_flag() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_ssl_flag;
}

boost::asio::ssl::context& server::get_ssl_context_type() {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->ssl_context_locked();
}

std::string server::strip_trailing_slash(const std::string& str) {
    if (!str.empty() && str.back() == '/') return str.substr(0, str.size() - 1);
    return str;
}

void server::add_resource(const std::string& resource, request_handler_t handler) {
    add_resource(resource, std::move(handler), 0);
}

void server::add_resource(const std::string& resource, request_handler_t handler,
                          std::size_t max_content_length) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_resources[strip_trailing_slash(resource)] = {std::move(handler), max_content_length};
}

void server::set_header_filter(header_filter_t filter) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_header_filter = std::move(filter);
}

void server::remove_resource(const std::string& resource) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_resources.erase(strip_trailing_slash(resource));
}

void server::add_redirect(const std::string& requested_resource, const std::string& new_resource) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_redirects[strip_trailing_slash(requested_resource)] = new_resource;
}

void server::clear() {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_resources.clear();
    m_core->m_redirects.clear();
}

void server::set_max_content_length(std::size_t n) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_max_content_length = n;
}

std::size_t server::get_max_content_length() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_max_content_length;
}

void server::set_read_timeout(std::chrono::steady_clock::duration timeout) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_read_timeout = timeout;
}

std::chrono::steady_clock::duration server::get_read_timeout() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_read_timeout;
}

void server::set_request_timeout(std::chrono::steady_clock::duration timeout) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_request_timeout = timeout;
}

void server::set_max_connections_per_peer(std::size_t n) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_max_connections_per_peer = n;
}

void server::set_max_connections(std::size_t n) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_max_connections = n;
}

std::string server::hide_paths(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool starts_word =
            i == 0 || std::string_view(" \t\n:'\"(=[,").find(text[i - 1]) != std::string_view::npos;
        if (text[i] != '/' || !starts_word) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && std::string_view(" \t\n'\")],").find(text[end]) == std::string_view::npos)
            ++end;
        const std::string_view word(text.data() + i, end - i);
        const std::size_t last = word.find_last_of('/');
        // a URL path such as "/keystore/x" is no file's place; two slashes
        // and more are taken for one
        if (std::count(word.begin(), word.end(), '/') >= 2)
            out += word.substr(last + 1);
        else
            out += word;
        i = end;
    }
    return out;
}

std::string server::log_path(const std::string& path) { return algorithm::log_text(path, LOG_PATH_MAX); }

void server::set_bad_request_handler(request_handler_t h) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_bad_request_handler = std::move(h);
}

void server::set_not_found_handler(request_handler_t h) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_not_found_handler = std::move(h);
}

void server::set_error_handler(error_handler_t h) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_server_error_handler = std::move(h);
}

void server::handle_bad_request(const request_ptr& req, const tcp::connection_ptr& conn) {
    send_page(req, conn, types::RESPONSE_CODE_BAD_REQUEST,
              page("400 Bad Request",
                   "<h1>Bad Request</h1>\n<p>Your browser sent a request that this server could not "
                   "understand.</p>"));
}

void server::handle_not_found_request(const request_ptr& req, const tcp::connection_ptr& conn) {
    send_page(req, conn, types::RESPONSE_CODE_NOT_FOUND,
              page("404 Not Found", "<h1>Not Found</h1>\n<p>The requested URL " +
                                        algorithm::xml_encode(req->get_original_resource()) +
                                        " was not found on this server.</p>"));
}

void server::handle_server_error(const request_ptr& req, const tcp::connection_ptr& conn,
                                 const std::string& error_msg) {
    send_page(req, conn, types::RESPONSE_CODE_SERVER_ERROR,
              page("500 Internal Server Error",
                   "<h1>Internal Server Error</h1>\n<p>The server encountered an internal error: <strong>" +
                       algorithm::xml_encode(hide_paths(error_msg)) + "</strong></p>"));
}

void server::handle_forbidden_request(const request_ptr& req, const tcp::connection_ptr& conn,
                                      const std::string& error_msg) {
    send_page(
        req, conn, types::RESPONSE_CODE_FORBIDDEN,
        page("403 Forbidden", "<h1>Forbidden</h1>\n<p>User not authorized to access the requested URL " +
                                  algorithm::xml_encode(req->get_original_resource()) + "</p><p><strong>" +
                                  algorithm::xml_encode(error_msg) + "</strong></p>"));
}

void server::handle_method_not_allowed(const request_ptr& req, const tcp::connection_ptr& conn,
                                       const std::string& allowed_methods) {
    send_page(req, conn, types::RESPONSE_CODE_METHOD_NOT_ALLOWED,
              page("405 Method Not Allowed", "<h1>Method Not Allowed</h1>\n<p>The requested method " +
                                                 algorithm::xml_encode(req->get_method()) +
                                                 " is not allowed on this server.</p>"),
              allowed_methods);
}

}  // namespace dozi::http
