#include <dozi/http/form.hpp>
#include <dozi/http/message_io.hpp>

#include "wire.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cerrno>
#include <string_view>

namespace dozi::http {

using boost::system::error_code;
namespace bhttp = boost::beast::http;

namespace {

std::string_view sv(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool is_field(std::string_view name, const char* field) { return iequal_to()(name, field); }

void copy_common(const bhttp::fields& fields, unsigned version, bool chunked, message& m) {
    m.set_version_major(static_cast<std::uint16_t>(version / 10));
    m.set_version_minor(static_cast<std::uint16_t>(version % 10));
    auto& headers = m.get_headers();
    for (const auto& f : fields)
        headers.emplace(std::string(sv(f.name_string())), std::string(sv(f.value())));
    m.set_chunked(chunked);
    m.set_is_valid(true);
}

// Reads one message's bytes from the stream and feeds them to the parser,
// never reading past the message: the header byte by byte, then the body by
// its framing (Content-Length, chunks, or up to the end of the stream).
class stream_feeder {
public:
    explicit stream_feeder(std::istream& in) : m_buf(*in.rdbuf()) {}

    template <class Parser>
    void run(Parser& p, error_code& ec) {
        if (!read_header(ec)) return;
        if (!feed(p, ec)) return;
        if (!p.is_header_done()) {
            ec = bhttp::error::partial_message;
            return;
        }
        if (p.is_done()) return;
        if (p.chunked()) {
            read_chunks(p, ec);
        } else if (p.content_length()) {
            read_exactly(p, *p.content_length(), ec);
        } else {
            read_to_end(p, ec);
        }
        if (!ec && !p.is_done()) ec = bhttp::error::partial_message;
    }

private:
    static constexpr std::size_t BLOCK = 64 * 1024;
    static constexpr std::size_t MAX_LINE = 4096;

    // Appends bytes up to and including the next LF; false at the end of the stream.
    bool read_line(std::size_t limit, error_code& ec) {
        for (std::size_t n = 0;; ++n) {
            if (n >= limit) {
                ec = bhttp::error::header_limit;
                return false;
            }
            const int c = m_buf.sbumpc();
            if (c == std::char_traits<char>::eof()) {
                ec = (m_pending.empty() && !m_started) ? error_code(bhttp::error::end_of_stream)
                                                       : error_code(bhttp::error::partial_message);
                return false;
            }
            m_started = true;
            m_pending.push_back(static_cast<char>(c));
            if (c == '\n') return true;
        }
    }

    bool read_header(error_code& ec) {
        const std::size_t begin = m_pending.size();
        for (;;) {
            if (!read_line(MAX_HEADER_SIZE - (m_pending.size() - begin), ec)) return false;
            const std::string_view s(m_pending);
            if (s.size() - begin >= 4 && s.substr(s.size() - 4) == "\r\n\r\n") return true;
        }
    }

    template <class Parser>
    bool feed(Parser& p, error_code& ec) {
        while (!m_pending.empty() && !p.is_done()) {
            const std::size_t used = p.put(boost::asio::buffer(m_pending), ec);
            m_pending.erase(0, used);
            if (ec == bhttp::error::need_more) {
                ec.clear();
                return true;
            }
            if (ec) return false;
            if (used == 0) return true;
        }
        return true;
    }

    template <class Parser>
    bool read_exactly(Parser& p, std::uint64_t n, error_code& ec) {
        std::array<char, BLOCK> block;
        while (n > 0) {
            const auto want = static_cast<std::streamsize>(n < BLOCK ? n : BLOCK);
            const std::streamsize got = m_buf.sgetn(block.data(), want);
            if (got > 0) m_pending.append(block.data(), static_cast<std::size_t>(got));
            if (!feed(p, ec)) return false;
            if (got < want) {
                ec = bhttp::error::partial_message;
                return false;
            }
            n -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

    template <class Parser>
    void read_chunks(Parser& p, error_code& ec) {
        bool first = true;
        for (;;) {
            if (!first) {
                // the CRLF that ends the chunk data before it
                const std::size_t mark = m_pending.size();
                if (!read_line(3, ec)) return;
                if (m_pending.compare(mark, std::string::npos, "\r\n") != 0) {
                    ec = bhttp::error::bad_chunk;
                    return;
                }
            }
            first = false;
            const std::size_t mark = m_pending.size();
            if (!read_line(MAX_LINE, ec)) return;
            std::uint64_t size = 0;
            std::size_t digits = 0;
            for (std::size_t i = mark; i < m_pending.size(); ++i, ++digits) {
                const char c = m_pending[i];
                int v;
                if (c >= '0' && c <= '9')
                    v = c - '0';
                else if (c >= 'a' && c <= 'f')
                    v = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F')
                    v = c - 'A' + 10;
                else
                    break;
                if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
                    ec = bhttp::error::bad_chunk;
                    return;
                }
                size = size * 16 + static_cast<std::uint64_t>(v);
            }
            if (digits == 0) {
                ec = bhttp::error::bad_chunk;
                return;
            }
            if (size == 0) {
                // trailer fields up to the blank line
                for (;;) {
                    const std::size_t line = m_pending.size();
                    if (!read_line(MAX_LINE, ec)) return;
                    if (m_pending.compare(line, std::string::npos, "\r\n") == 0) break;
                }
                feed(p, ec);
                return;
            }
            if (!feed(p, ec) || !read_exactly(p, size, ec)) return;
        }
    }

    template <class Parser>
    void read_to_end(Parser& p, error_code& ec) {
        std::array<char, BLOCK> block;
        for (;;) {
            const std::streamsize got = m_buf.sgetn(block.data(), block.size());
            if (got > 0) m_pending.append(block.data(), static_cast<std::size_t>(got));
            if (!feed(p, ec)) return;
            if (got < static_cast<std::streamsize>(block.size())) break;
        }
        p.put_eof(ec);
    }

    std::streambuf& m_buf;
    std::string m_pending;
    bool m_started = false;
};

template <class Parser, class Message>
bool read_from_stream(std::istream& in, Parser& p, Message& msg, error_code& ec) {
    ec.clear();
    if (!in.rdbuf()) {
        ec = error_code(EIO, boost::system::system_category());
        return false;
    }
    stream_feeder(in).run(p, ec);
    if (ec) {
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
            in.setstate(std::ios::eofbit);
        return false;
    }
    wire::take(p, msg);
    return true;
}

}  // namespace

namespace wire {

std::unique_ptr<response_parser> make_response_parser(const response& res, std::uint64_t max_content_length) {
    auto p = std::make_unique<response_parser>();
    set_limits(*p, max_content_length);
    if (res.get_request_method() == types::REQUEST_METHOD_HEAD) p->skip(true);
    return p;
}

bool ends_with_header(const response& res, unsigned status) {
    return res.get_request_method() == types::REQUEST_METHOD_CONNECT && status >= 200 && status < 300;
}

void update_lifecycle(tcp::connection& conn, const response& res, const response_parser& p) {
    const bool keep = res.check_keep_alive() && !p.need_eof();
    conn.set_lifecycle(keep ? tcp::connection::LIFECYCLE_KEEPALIVE : tcp::connection::LIFECYCLE_CLOSE);
}

void take(request_parser& p, request& req) {
    auto& m = p.get();
    req.clear();
    copy_common(m.base(), m.version(), p.chunked(), req);
    req.set_method(std::string(sv(m.method_string())));
    const std::string_view target = sv(m.target());
    const std::size_t q = target.find('?');
    req.set_resource(std::string(target.substr(0, q)));
    if (q != std::string_view::npos) {
        req.set_query_string(std::string(target.substr(q + 1)));
        parse_url_encoded(req.get_queries(), req.get_query_string());
    }
    for (const auto& f : m.base())
        if (is_field(sv(f.name_string()), types::HEADER_COOKIE))
            parse_cookie_header(req.get_cookies(), sv(f.value()), false);
    req.set_content(m.body());
    req.set_status(message::STATUS_OK);
}

void take(response_parser& p, response& res) {
    auto& m = p.get();
    const std::string method = res.get_request_method();
    res.clear();
    res.set_request_method(method);
    copy_common(m.base(), m.version(), p.chunked(), res);
    res.set_status_code(m.result_int());
    res.set_status_message(std::string(sv(m.reason())));
    for (const auto& f : m.base())
        if (is_field(sv(f.name_string()), types::HEADER_SET_COOKIE))
            parse_cookie_header(res.get_cookies(), sv(f.value()), true);
    res.set_content(m.body());
    res.set_status(message::STATUS_OK);
}

}  // namespace wire

std::string make_header_block(const message& msg, bool keep_alive, error_code& ec) {
    ec.clear();
    const auto* res = dynamic_cast<const response*>(&msg);
    const bool no_body = res && res->is_content_length_implied();
    std::string out = msg.get_first_line();
    // A request without a target would go out as a line no server (nor this
    // parser) reads back.
    const auto* req = dynamic_cast<const request*>(&msg);
    if (has_line_break(out) || (req && req->get_resource().empty())) {
        ec = boost::asio::error::invalid_argument;
        return {};
    }
    out += types::STRING_CRLF;
    for (const auto& [name, value] : msg.get_headers()) {
        if (is_field(name, types::HEADER_CONNECTION)) continue;
        if (!no_body &&
            (is_field(name, types::HEADER_CONTENT_LENGTH) || is_field(name, types::HEADER_TRANSFER_ENCODING)))
            continue;
        if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos ||
            has_line_break(value)) {
            ec = boost::asio::error::invalid_argument;
            return {};
        }
        out.append(name).append(types::HEADER_NAME_VALUE_DELIMITER).append(value);
        out += types::STRING_CRLF;
    }
    out.append(types::HEADER_CONNECTION).append(types::HEADER_NAME_VALUE_DELIMITER);
    out.append(keep_alive ? "keep-alive" : "close").append(types::STRING_CRLF);
    if (!no_body) {
        out.append(types::HEADER_CONTENT_LENGTH).append(types::HEADER_NAME_VALUE_DELIMITER);
        out.append(std::to_string(msg.get_content_view().size())).append(types::STRING_CRLF);
    }
    out += types::STRING_CRLF;
    return out;
}

std::size_t write_message(std::ostream& out, const message& msg, error_code& ec, bool headers_only,
                          bool keep_alive) {
    const std::string header = make_header_block(msg, keep_alive, ec);
    if (ec) return 0;
    const auto* res = dynamic_cast<const response*>(&msg);
    const std::string_view body = (headers_only || (res && res->is_content_length_implied()))
                                      ? std::string_view()
                                      : msg.get_content_view();
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!out) {
        ec = error_code(EIO, boost::system::system_category());
        return 0;
    }
    return header.size() + body.size();
}

bool read_message(std::istream& in, request& req, error_code& ec, std::uint64_t max_content_length) {
    wire::request_parser p;
    wire::set_limits(p, max_content_length);
    return read_from_stream(in, p, req, ec);
}

bool read_message(std::istream& in, response& res, error_code& ec, std::uint64_t max_content_length) {
    auto p = wire::make_response_parser(res, max_content_length);
    return read_from_stream(in, *p, res, ec);
}

std::size_t message::write(std::ostream& out, error_code& ec, bool headers_only) const {
    return write_message(out, *this, ec, headers_only, true);
}

bool message::read(std::istream& in, error_code& ec, std::uint64_t max_content_length) {
    if (auto* req = dynamic_cast<request*>(this)) return read_message(in, *req, ec, max_content_length);
    if (auto* res = dynamic_cast<response*>(this)) return read_message(in, *res, ec, max_content_length);
    ec = boost::asio::error::operation_not_supported;
    return false;
}

std::size_t send_message(tcp::connection& conn, const message& msg, error_code& ec, bool headers_only) {
    const std::string header = make_header_block(msg, conn.get_keep_alive(), ec);
    if (ec) return 0;
    const auto* res = dynamic_cast<const response*>(&msg);
    const std::string_view body = (headers_only || (res && res->is_content_length_implied()))
                                      ? std::string_view()
                                      : msg.get_content_view();
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(header),
                                                           boost::asio::buffer(body)};
    return conn.write(buffers, ec);
}

bool receive_message(tcp::connection& conn, response& res, error_code& ec, bool headers_only,
                     std::uint64_t max_content_length) {
    auto p = wire::make_response_parser(res, max_content_length);
    auto& buffer = conn.get_read_buffer();
    bhttp::read_header(conn, buffer, *p, ec);
    const bool header_only = !ec && (headers_only || wire::ends_with_header(res, p->get().result_int()));
    if (!ec && !header_only) bhttp::read(conn, buffer, *p, ec);
    if (ec) {
        conn.set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
        return false;
    }
    wire::take(*p, res);
    res.set_remote_ip(conn.get_remote_ip());
    if (!header_only) wire::update_lifecycle(conn, res, *p);
    return true;
}

}  // namespace dozi::http
