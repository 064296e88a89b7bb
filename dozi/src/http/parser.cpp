#include <dozi/http/form.hpp>
#include <dozi/http/parser.hpp>

#include <array>
#include <cctype>
#include <cstring>
#include <limits>

namespace dozi::http {

using boost::system::error_code;

namespace parser_impl {

class category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http-parser"; }
    std::string message(int code) const override {
        switch (static_cast<parser_error>(code)) {
            case parser_error::bad_start_line:
                return "malformed HTTP request or status line";
            case parser_error::bad_version:
                return "malformed HTTP version";
            case parser_error::bad_header:
                return "malformed HTTP header field";
            case parser_error::header_too_large:
                return "HTTP header block too large";
            case parser_error::too_many_headers:
                return "too many HTTP header fields";
            case parser_error::bad_content_length:
                return "invalid HTTP Content-Length";
            case parser_error::bad_chunk_size:
                return "invalid HTTP chunk size";
            case parser_error::bad_chunk_end:
                return "HTTP chunk data not followed by a line end";
            case parser_error::missing_data:
                return "HTTP data lost where the message cannot be followed";
        }
        return "HTTP parse error";
    }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Field names are tokens; we take any visible byte but the separator, so
// that a server's odd name does not cost the whole message.
constexpr bool is_name_char(unsigned char c) { return c > 0x20 && c != 0x7f && c != ':'; }

// The same as a table: the name is scanned once, up to the separator.
constexpr auto kNameChars = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 256; ++c) table[c] = is_name_char(static_cast<unsigned char>(c));
    return table;
}();

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool parse_version(std::string_view v, message& m) {
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
    m.set_version_major(static_cast<std::uint16_t>(v[5] - '0'));
    m.set_version_minor(static_cast<std::uint16_t>(v[7] - '0'));
    return true;
}

// Words separated by runs of blanks.
std::string_view next_word(std::string_view& s) {
    s = trim_blanks(s);
    std::size_t n = 0;
    while (n < s.size() && !is_blank(s[n])) ++n;
    std::string_view word = s.substr(0, n);
    s.remove_prefix(n);
    return word;
}

// The last item of a comma-separated list.
std::string_view last_item(std::string_view list) {
    const std::size_t comma = list.rfind(',');
    return trim_blanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

bool media_type_is(std::string_view value, std::string_view type) {
    value = trim_blanks(value);
    const std::size_t semi = value.find(';');
    return iequal_to()(trim_blanks(value.substr(0, semi)), type);
}

// A Content-Length value (a list of equal numbers counts as one). False when
// it is not a number, too large, or the numbers differ.
bool parse_length(std::string_view value, bool& have, std::uint64_t& length) {
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view item = trim_blanks(value.substr(0, comma));
        if (item.empty() || item.size() > 18) return false;
        std::uint64_t n = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (have && n != length) return false;
        have = true;
        length = n;
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

bool is_private(const unsigned (&o)[4]) {
    return o[0] == 10 || o[0] == 127 || (o[0] == 192 && o[1] == 168) ||
           (o[0] == 172 && o[1] >= 16 && o[1] <= 31);
}

// A dotted quad of exactly four parts of one to three digits, each at most 255.
bool parse_ipv4(std::string_view s, unsigned (&o)[4]) {
    int part = 0;
    std::size_t digits = 0;
    o[0] = o[1] = o[2] = o[3] = 0;
    for (char c : s) {
        if (c == '.') {
            if (digits == 0 || ++part > 3) return false;
            digits = 0;
        } else {
            if (++digits > 3) return false;
            o[part] = o[part] * 10 + static_cast<unsigned>(c - '0');
            if (o[part] > 255) return false;
        }
    }
    return part == 3 && digits > 0;
}

}  // namespace parser_impl

const boost::system::error_category& parser_category() {
    static const parser_impl::category instance;
    return instance;
}

bool parser::parse_forwarded_for(std::string_view header, std::string& public_ip) {
    // Every run of digits and dots that is an address counts: items may carry
    // ports, quotes or "for=" prefixes.
    std::size_t i = 0;
    while (i < header.size()) {
        auto in_run = [&](std::size_t k) {
            return (header[k] >= '0' && header[k] <= '9') || header[k] == '.';
        };
        if (!in_run(i)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < header.size() && in_run(j)) ++j;
        // a run glued to letters or colons is part of a name or an IPv6 text
        const bool glued_before = i > 0 && (std::isalnum(static_cast<unsigned char>(header[i - 1])) != 0);
        unsigned o[4];
        if (!glued_before && parser_impl::parse_ipv4(header.substr(i, j - i), o) &&
            !parser_impl::is_private(o)) {
            public_ip.assign(header.substr(i, j - i));
            return true;
        }
        i = j;
    }
    return false;
}

void parser::reset() {
    m_state = state::idle;
    m_line.clear();
    m_header_bytes = 0;
    m_header_count = 0;
    m_have_field = false;
    m_last_field = {};
    m_body_remaining = 0;
    m_content_read = 0;
    m_truncated = false;
    m_gap = false;
    m_error.clear();
    m_error_after_header = false;
    m_bytes_last_read = 0;
    m_bytes_read = 0;
    m_bytes_missing = 0;
    m_start_line_done = false;
}

bool parser::read_line(std::size_t limit, std::string_view& line, bool& too_long, bool& had_cr) {
    too_long = false;
    const char* p = m_read_ptr;
    const std::size_t avail = static_cast<std::size_t>(m_read_end - p);
    const void* nl = avail ? std::memchr(p, '\n', avail) : nullptr;
    if (!nl) {
        if (m_line.size() + avail > limit) {
            too_long = true;
            return false;
        }
        m_line.append(p, avail);
        m_read_ptr = m_read_end;
        return false;
    }
    const char* e = static_cast<const char*>(nl);
    const std::size_t n = static_cast<std::size_t>(e - p);
    if (m_line.size() + n + 1 > limit) {
        too_long = true;
        return false;
    }
    m_read_ptr = e + 1;
    m_line_bytes = m_line.size() + n + 1;
    if (m_line.empty()) {
        line = std::string_view(p, n);
    } else {
        m_line.append(p, n);
        line = m_line;
    }
    had_cr = !line.empty() && line.back() == '\r';
    if (had_cr) line.remove_suffix(1);
    return true;
}

bool parser::is_header_done() const {
    switch (m_state) {
        case state::body_length:
        case state::body_close:
        case state::chunk_size:
        case state::chunk_data:
        case state::chunk_data_end:
        case state::trailers:
        case state::done:
            return true;
        default:
            return false;
    }
}

boost::tribool parser::fail(parser_error e, error_code& ec) {
    m_error_after_header = is_header_done();
    m_error = make_error_code(e);
    m_state = state::error;
    ec = m_error;
    return false;
}

boost::tribool parser::parse_start_line(message& m, std::string_view line, error_code& ec) {
    if (m_is_request) {
        auto* req = dynamic_cast<request*>(&m);
        std::string_view rest = line;
        const std::string_view method = parser_impl::next_word(rest);
        rest = parser_impl::trim_blanks(rest);
        if (method.empty() || rest.empty()) return fail(parser_error::bad_start_line, ec);
        for (char c : method)
            if (!parser_impl::is_tchar(static_cast<unsigned char>(c)))
                return fail(parser_error::bad_start_line, ec);
        // The version is the last word; a target with blanks in it (sent by
        // broken clients) keeps them.
        std::string_view target = rest;
        std::string_view version;
        const std::size_t last_blank = rest.find_last_of(" \t");
        if (last_blank != std::string_view::npos && rest.substr(last_blank + 1).substr(0, 5) == "HTTP/") {
            version = rest.substr(last_blank + 1);
            target = parser_impl::trim_blanks(rest.substr(0, last_blank));
        } else if (rest.substr(0, 5) == "HTTP/" && last_blank == std::string_view::npos) {
            return fail(parser_error::bad_start_line, ec);  // no target
        }
        if (target.empty()) return fail(parser_error::bad_start_line, ec);
        for (char c : target)
            if (parser_impl::is_ctl(static_cast<unsigned char>(c)))
                return fail(parser_error::bad_start_line, ec);
        if (version.empty()) {
            // HTTP/0.9: the request line is the whole request
            m.set_version_major(0);
            m.set_version_minor(9);
        } else if (!parser_impl::parse_version(version, m)) {
            return fail(parser_error::bad_version, ec);
        }
        if (req) {
            req->set_method(std::string(method));
            if (!m_fields_only) {
                const std::size_t q = target.find('?');
                req->set_resource(std::string(target.substr(0, q)));
                req->set_query_string(q == std::string_view::npos ? std::string()
                                                                  : std::string(target.substr(q + 1)));
            }
        }
        return version.empty() ? boost::tribool(true) : boost::tribool(boost::indeterminate);
    }
    std::string_view rest = line;
    const std::string_view version = parser_impl::next_word(rest);
    if (version.substr(0, 5) != "HTTP/") return fail(parser_error::bad_start_line, ec);
    if (!parser_impl::parse_version(version, m)) return fail(parser_error::bad_version, ec);
    const std::string_view code = parser_impl::next_word(rest);
    if (code.size() != 3) return fail(parser_error::bad_start_line, ec);
    unsigned status = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return fail(parser_error::bad_start_line, ec);
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    if (status < 100) return fail(parser_error::bad_start_line, ec);
    const std::string_view reason = parser_impl::trim_blanks(rest);
    for (char c : reason)
        if (parser_impl::is_ctl(static_cast<unsigned char>(c)) && c != '\t')
            return fail(parser_error::bad_start_line, ec);
    if (auto* res = dynamic_cast<response*>(&m)) {
        res->set_status_code(status);
        if (!m_fields_only) res->set_status_message(std::string(reason));
    }
    return boost::indeterminate;
}

boost::tribool parser::parse_field(message& m, std::string_view line, error_code& ec) {
    if (parser_impl::is_blank(line.front())) {
        // obsolete line folding: the line continues the previous field's value
        if (!m_have_field) return fail(parser_error::bad_header, ec);
        const std::string_view more = parser_impl::trim_blanks(line);
        if (!more.empty()) {
            std::string& value = m_last_field->second;
            if (!value.empty()) value += ' ';
            value.append(more);
        }
        return boost::indeterminate;
    }
    // a name of name characters, then the separator
    std::size_t colon = 0;
    while (colon < line.size() && parser_impl::kNameChars[static_cast<unsigned char>(line[colon])]) ++colon;
    if (colon == 0 || colon == line.size() || line[colon] != ':') return fail(parser_error::bad_header, ec);
    const std::string_view name = line.substr(0, colon);
    if (++m_header_count > m_max_headers) return fail(parser_error::too_many_headers, ec);
    m_last_field = m.get_headers().emplace(std::string(name),
                                           std::string(parser_impl::trim_blanks(line.substr(colon + 1))));
    m_have_field = true;
    return boost::indeterminate;
}

boost::tribool parser::end_of_headers(message& m, error_code& ec) {
    m_have_field = false;
    const types::headers& headers = m.get_headers();
    enum { none, length, chunked, to_close } framing = none;
    auto* res = dynamic_cast<response*>(&m);
    if (!m_fields_only) {
        if (auto* req = dynamic_cast<request*>(&m)) {
            if (!req->get_query_string().empty())
                parse_url_encoded(req->get_queries(), req->get_query_string());
            auto cookies = headers.equal_range(types::HEADER_COOKIE);
            for (auto it = cookies.first; it != cookies.second; ++it)
                parse_cookie_header(m.get_cookies(), it->second, false);
        }
        if (res) {
            auto cookies = headers.equal_range(types::HEADER_SET_COOKIE);
            for (auto it = cookies.first; it != cookies.second; ++it)
                parse_cookie_header(m.get_cookies(), it->second, true);
        }
    }
    bool no_body = false;
    if (!m_is_request && res) {
        const unsigned code = res->get_status_code();
        const bool connect = iequal_to()(res->get_request_method(), types::REQUEST_METHOD_CONNECT);
        if (code == 101 || (connect && code >= 200 && code < 300)) {
            m_tunnel = true;
            no_body = true;
        } else if ((code >= 100 && code < 200) || code == 204 || code == 304 ||
                   iequal_to()(res->get_request_method(), types::REQUEST_METHOD_HEAD)) {
            no_body = true;
        }
    }
    std::uint64_t content_length = 0;
    if (!no_body) {
        auto te = headers.equal_range(types::HEADER_TRANSFER_ENCODING);
        std::string_view last_coding;
        bool have_te = false;
        for (auto it = te.first; it != te.second; ++it) {
            const std::string_view item = parser_impl::last_item(it->second);
            if (!item.empty()) last_coding = item;
            have_te = true;
        }
        if (have_te) {
            // Transfer-Encoding overrides Content-Length (RFC 9112 6.3)
            if (iequal_to()(last_coding, "chunked"))
                framing = chunked;
            else if (m_is_request)
                return fail(parser_error::bad_header, ec);  // a request body without a known end
            else
                framing = to_close;
        } else {
            bool have = false;
            auto cl = headers.equal_range(types::HEADER_CONTENT_LENGTH);
            for (auto it = cl.first; it != cl.second; ++it)
                if (!parser_impl::parse_length(it->second, have, content_length))
                    return fail(parser_error::bad_content_length, ec);
            if (have)
                framing = content_length > 0 ? length : none;
            else
                framing = m_is_request ? none : to_close;
        }
    }
    m.set_chunked(framing == chunked);
    m_header_bytes = 0;
    switch (framing) {
        case none:
            return complete(m);
        case length:
            m_body_remaining = content_length;
            m_state = state::body_length;
            break;
        case chunked:
            m_state = state::chunk_size;
            break;
        case to_close:
            m_state = state::body_close;
            break;
    }
    return boost::indeterminate;
}

void parser::finish_status(message& m, bool ended_early) {
    if (m_gap)
        m.set_status(message::STATUS_PARTIAL);
    else if (m_truncated || ended_early)
        m.set_status(message::STATUS_TRUNCATED);
    else
        m.set_status(message::STATUS_OK);
}

boost::tribool parser::complete(message& m) {
    m_state = state::done;
    m.set_is_valid(true);
    finish_status(m, false);
    if (m_fields_only) return true;
    // a form body, when we hold all of it
    if (auto* req = dynamic_cast<request*>(&m);
        req && m.get_status() == message::STATUS_OK && m.get_content_buffer_size() > 0 &&
        parser_impl::media_type_is(m.get_header(types::HEADER_CONTENT_TYPE), types::CONTENT_TYPE_URLENCODED))
        parse_url_encoded(req->get_queries(), m.get_content_view());
    return true;
}

void parser::take_body(message& m, const char* data, std::size_t n) {
    if (n == 0) return;
    if (m_body_callback) m_body_callback(std::string_view(data, n));
    m_content_read += n;
    const std::size_t kept = m.get_content_buffer_size();
    const std::size_t room = kept < m_max_content_length ? m_max_content_length - kept : 0;
    const std::size_t keep = n < room ? n : room;
    if (keep < n) m_truncated = true;
    if (keep > 0) m.append_content(std::string_view(data, keep));
}

boost::tribool parser::parse(message& m, error_code& ec) {
    ec.clear();
    const char* const begin = m_read_ptr;
    struct account {
        parser& p;
        const char* begin;
        ~account() {
            p.m_bytes_last_read = static_cast<std::size_t>(p.m_read_ptr - begin);
            p.m_bytes_read += p.m_bytes_last_read;
        }
    } counting{*this, begin};

    if (m_lost_sync) {
        m_lost_sync = false;
        return fail(parser_error::missing_data, ec);
    }
    if (m_state == state::error) {
        ec = m_error;
        return false;
    }
    if (m_state == state::done) return true;
    if (m_tunnel) {
        m_read_ptr = m_read_end;
        return boost::indeterminate;
    }

    std::string_view line;
    bool too_long = false, had_cr = false;
    auto header_line = [&](std::size_t budget) {
        const bool got =
            read_line(budget > m_header_bytes ? budget - m_header_bytes : 0, line, too_long, had_cr);
        if (got) m_header_bytes += m_line_bytes;
        return got;
    };
    auto save_raw = [&](std::string_view l, bool start) {
        if (!m_save_raw_headers && !(start && m_save_start_line)) return;
        m.append_raw_headers(l);
        m.append_raw_headers(had_cr ? "\r\n" : "\n");
    };

    while (m_read_ptr < m_read_end) {
        switch (m_state) {
            case state::idle:
            case state::start_line: {
                m_state = state::start_line;
                if (!header_line(m_max_header_size)) {
                    if (too_long) return fail(parser_error::header_too_large, ec);
                    return boost::indeterminate;
                }
                if (line.empty()) {
                    // blank lines before a start line are ignored (RFC 9112 2.2)
                    m_line.clear();
                    break;
                }
                save_raw(line, true);
                const boost::tribool r = parse_start_line(m, line, ec);
                m_line.clear();
                if (!r) return r;
                m_start_line_done = true;
                if (r) {
                    // HTTP/0.9 request: no header block, no body
                    return complete(m);
                }
                m_state = state::headers;
                break;
            }
            case state::headers:
            case state::trailers: {
                if (!header_line(m_max_header_size)) {
                    if (too_long) return fail(parser_error::header_too_large, ec);
                    return boost::indeterminate;
                }
                if (m_state == state::headers) save_raw(line, false);
                if (line.empty()) {
                    m_line.clear();
                    const boost::tribool r = m_state == state::headers ? end_of_headers(m, ec) : complete(m);
                    if (!boost::indeterminate(r)) return r;
                    break;
                }
                const boost::tribool r = parse_field(m, line, ec);
                m_line.clear();
                if (!r) return r;
                break;
            }
            case state::body_length:
            case state::chunk_data: {
                const std::size_t avail = static_cast<std::size_t>(m_read_end - m_read_ptr);
                const std::size_t n =
                    m_body_remaining < avail ? static_cast<std::size_t>(m_body_remaining) : avail;
                take_body(m, m_read_ptr, n);
                m_read_ptr += n;
                m_body_remaining -= n;
                if (m_body_remaining == 0) {
                    if (m_state == state::body_length) return complete(m);
                    m_state = state::chunk_data_end;
                }
                break;
            }
            case state::body_close: {
                take_body(m, m_read_ptr, static_cast<std::size_t>(m_read_end - m_read_ptr));
                m_read_ptr = m_read_end;
                break;
            }
            case state::chunk_size: {
                if (!read_line(MAX_CHUNK_LINE, line, too_long, had_cr)) {
                    if (too_long) return fail(parser_error::bad_chunk_size, ec);
                    return boost::indeterminate;
                }
                // chunk-size [ chunk-ext ]; extensions are passed over
                std::uint64_t size = 0;
                std::size_t digits = 0;
                for (char c : line) {
                    unsigned v;
                    if (c >= '0' && c <= '9')
                        v = static_cast<unsigned>(c - '0');
                    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
                        v = static_cast<unsigned>((c | 0x20) - 'a' + 10);
                    else
                        break;
                    if (++digits > 15) break;  // more than 2^60 bytes: nobody sends that
                    size = size * 16 + v;
                }
                const std::string_view after = parser_impl::trim_blanks(line.substr(digits));
                m_line.clear();
                if (digits == 0 || digits > 15 || (!after.empty() && after.front() != ';'))
                    return fail(parser_error::bad_chunk_size, ec);
                if (size == 0) {
                    m_header_bytes = 0;  // trailers have a bound of their own
                    m_state = state::trailers;
                } else {
                    m_body_remaining = size;
                    m_state = state::chunk_data;
                }
                break;
            }
            case state::chunk_data_end: {
                if (!read_line(MAX_CHUNK_LINE, line, too_long, had_cr) && !too_long)
                    return boost::indeterminate;
                const bool bad = too_long || !line.empty();
                m_line.clear();
                if (bad) return fail(parser_error::bad_chunk_end, ec);
                m_state = state::chunk_size;
                break;
            }
            case state::done:
                return true;
            case state::error:
                ec = m_error;
                return false;
        }
    }
    return boost::indeterminate;
}

boost::tribool parser::parse_missing_data(message& m, std::size_t length, error_code& ec) {
    ec.clear();
    m_bytes_last_read = 0;
    if (m_state == state::error) {
        ec = m_error;
        return false;
    }
    if (length == 0)
        return m_state == state::done ? boost::tribool(true) : boost::tribool(boost::indeterminate);
    if (m_tunnel && m_state == state::idle) return boost::indeterminate;
    switch (m_state) {
        case state::body_close:
            m_gap = true;
            m_bytes_missing += length;
            return boost::indeterminate;
        case state::body_length:
        case state::chunk_data: {
            m_gap = true;
            const bool past_end = length > m_body_remaining;
            m_bytes_missing += past_end ? m_body_remaining : length;
            m_body_remaining -= past_end ? m_body_remaining : length;
            if (m_state == state::body_length) {
                if (m_body_remaining > 0) return boost::indeterminate;
                // the lost bytes ran into whatever followed: its start is unknown
                if (past_end) m_lost_sync = true;
                return complete(m);
            }
            if (past_end) return fail(parser_error::missing_data, ec);  // the next chunk's size is lost
            if (m_body_remaining == 0) m_state = state::chunk_data_end;
            return boost::indeterminate;
        }
        case state::done:
            m_lost_sync = true;
            return true;
        default:
            return fail(parser_error::missing_data, ec);
    }
}

boost::tribool parser::finish_header_parsing(message& m, error_code& ec) {
    ec.clear();
    if (m_state == state::error) {
        ec = m_error;
        return false;
    }
    if (m_state == state::done) return true;
    if (is_header_done()) return boost::indeterminate;
    m_line.clear();
    m_start_line_done = true;
    return end_of_headers(m, ec);
}

void parser::finish(message& m) {
    switch (m_state) {
        case state::done:
            return;
        case state::idle:
            m.set_is_valid(false);
            m.set_status(message::STATUS_NONE);
            break;
        case state::start_line:
        case state::headers:
            m.set_is_valid(false);
            m.set_status(message::STATUS_TRUNCATED);
            break;
        case state::error:
            // what was parsed before the error
            m.set_is_valid(m_error_after_header);
            m.set_status(m_bytes_read > 0 ? message::STATUS_TRUNCATED : message::STATUS_NONE);
            break;
        case state::body_close:
            complete(m);
            break;
        case state::trailers:
            m.set_is_valid(true);
            finish_status(m, false);
            break;
        case state::body_length:
        case state::chunk_size:
        case state::chunk_data:
        case state::chunk_data_end:
            m.set_is_valid(true);
            finish_status(m, true);
            break;
    }
    m_state = state::done;
}

}  // namespace dozi::http
