#include <marrowfin/LocalAccess.hpp>

#include <marrowfin/streams/StreamService.hpp>

#include <ferrowind/keystore/PrivateFile.hpp>

#include <dozi/http/form.hpp>
#include <dozi/http/response_writer.hpp>
#include <dozi/http/server.hpp>
#include <dozi/http/types.hpp>

#include <log4cplus/loggingmacros.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ferrowind::capture {

using dozi::http::types;

namespace {

constexpr const char* SESSION_COOKIE = "dozi_session_id";

struct LocalAccessFd {
    int fd;
    explicit LocalAccessFd(int f) : fd(f) {}
    ~LocalAccessFd() {
        if (fd >= 0) ::close(fd);
    }
    LocalAccessFd(const LocalAccessFd&) = delete;
    LocalAccessFd& operator=(const LocalAccessFd&) = delete;
};

std::runtime_error tokenError(const char* label, const std::string& path, const std::string& what) {
    return std::runtime_error(std::string(label) + " file " + path + ": " + what);
}

// The token as the file holds it: a false result means no file.
bool readTokenFile(const char* label, const std::string& path, std::string& token) {
    LocalAccessFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (f.fd < 0) {
        if (errno == ENOENT) return false;
        if (errno == ELOOP) throw std::runtime_error(ferrowind::privateFileProblem(path));
        throw tokenError(label, path, std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw tokenError(label, path, std::strerror(errno));
    if (const std::string problem = ferrowind::privateFileProblem(path, st); !problem.empty())
        throw std::runtime_error(problem);
    char buffer[256];
    std::string text;
    for (;;) {
        const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw tokenError(label, path, std::strerror(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > sizeof buffer) break;
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    const bool valid = LocalAccess::isTokenText(text);
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (!valid)
        throw tokenError(label, path,
                         "not a token of " + std::to_string(2 * LocalAccess::TOKEN_BYTES) +
                             " hexadecimal digits; delete it and restart the agent to make a new one");
    token = std::move(text);
    return true;
}

// Fresh token written to an exclusive temporary file and linked into place:
// nobody sees a partial file, and a file that appeared meanwhile wins.
bool createTokenFile(const char* label, const std::string& path) {
    unsigned char bytes[LocalAccess::TOKEN_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw tokenError(label, path, "no random bytes available");
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        text += HEX[b >> 4];
        text += HEX[b & 0x0f];
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    text += '\n';
    std::string tmp = path + ".XXXXXX";
    LocalAccessFd f(::mkostemp(tmp.data(), O_CLOEXEC));
    if (f.fd < 0) throw tokenError(label, path, std::strerror(errno));
    bool ok = ::fchmod(f.fd, S_IRUSR | S_IWUSR) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(f.fd) == 0;
    OPENSSL_cleanse(text.data(), text.size());
    const int failure = errno;
    if (!ok) {
        ::unlink(tmp.c_str());
        throw tokenError(label, path, std::strerror(failure));
    }
    const int linked = ::link(tmp.c_str(), path.c_str());
    const int linkErrno = errno;
    ::unlink(tmp.c_str());
    if (linked == 0) return true;
    if (linkErrno == EEXIST) return false;
    throw tokenError(label, path, std::strerror(linkErrno));
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "host", "host:port", "[v6]" or "[v6]:port" -> the host alone, lower case.
std::string hostPart(std::string_view text) {
    std::string host;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return {};
        host.assign(text.substr(1, close - 1));
    } else {
        const std::size_t colon = text.find(':');
        host.assign(text.substr(0, colon));
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

// "scheme://authority/..." -> "scheme://authority" in lower case, with the
// scheme's default port left out; empty when it is no such URL.
std::string originOf(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return {};
    std::string scheme(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    std::string authority(rest.substr(0, rest.find_first_of("/?#")));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (authority.empty() || authority.find('@') != std::string::npos) return {};
    const std::string defaultPort = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
    if (!defaultPort.empty() && boost::algorithm::ends_with(authority, defaultPort))
        authority.resize(authority.size() - defaultPort.size());
    return scheme + "://" + authority;
}

}  // namespace

bool LocalAccess::isTokenText(const std::string& text) {
    if (text.size() != 2 * TOKEN_BYTES) return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

LocalAccess::LocalAccess(LoginSessions& sessions)
    : m_sessions(sessions), m_logger(log4cplus::Logger::getInstance("stream.LocalAccess")) {}

std::string LocalAccess::loadOrCreateToken(const std::string& path, bool* created, const char* label) {
    if (created) *created = false;
    std::string token;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (readTokenFile(label, path, token)) return token;
        if (createTokenFile(label, path)) {
            if (created) *created = true;
        }
    }
    if (readTokenFile(label, path, token)) return token;
    throw tokenError(label, path, "vanished while being created");
}

std::string LocalAccess::readToken(const std::string& path, const char* label) {
    std::string token;
    if (!readTokenFile(label, path, token)) throw tokenError(label, path, std::strerror(ENOENT));
    return token;
}

void LocalAccess::guard(dozi::http::server& server) {
    server.set_header_filter([this](const auto& request, const auto& conn) { return admit(request, conn); });
    server.set_max_connections(MAX_CONNECTIONS);
    server.set_max_connections_per_peer(MAX_CONNECTIONS_PER_PEER);
    server.set_request_timeout(REQUEST_TIMEOUT);
}

void LocalAccess::configure(std::string token, bool loopback, bool https, std::string forwardingKey) {
    m_token = std::move(token);
    m_forwarding_key = std::move(forwardingKey);
    m_loopback = loopback;
    m_https = https;
}

bool LocalAccess::presentsToken(const dozi::http::request& request, const std::string& token) {
    if (token.empty()) return false;
    const std::string& authorization = request.get_header(types::HEADER_AUTHORIZATION);
    if (boost::algorithm::istarts_with(authorization, "Bearer ")) {
        std::string presented = authorization.substr(7);
        while (!presented.empty() && presented.front() == ' ') presented.erase(0, 1);
        while (!presented.empty() && presented.back() == ' ') presented.pop_back();
        if (constantTimeEquals(presented, token)) return true;
    }
    // Only from the body: a token in the query string ends up in histories
    // and logs.
    if (request.get_method() == types::REQUEST_METHOD_POST &&
        boost::algorithm::istarts_with(request.get_header(types::HEADER_CONTENT_TYPE),
                                       types::CONTENT_TYPE_URLENCODED)) {
        types::query_params fields;
        dozi::http::parse_url_encoded(fields, request.get_content_view());
        const auto range = fields.equal_range(TOKEN_FIELD);
        for (auto it = range.first; it != range.second; ++it)
            if (constantTimeEquals(it->second, token)) return true;
    }
    return false;
}

bool LocalAccess::isLoopbackHost(std::string_view hostHeader) {
    const std::string host = hostPart(hostHeader);
    if (host == "localhost" || boost::algorithm::ends_with(host, ".localhost")) return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return address.to_v6().to_v4().is_loopback();
    return address.is_loopback();
}

bool LocalAccess::isSameOriginRequest(const dozi::http::request& request, bool https) {
    const std::string& method = request.get_method();
    if (method == types::REQUEST_METHOD_GET || method == types::REQUEST_METHOD_HEAD || method == "OPTIONS")
        return true;
    std::string expected = (https ? "https://" : "http://") + request.get_header(types::HEADER_HOST);
    expected = originOf(expected);
    const auto& headers = request.get_headers();
    const auto origins = headers.equal_range("Origin");
    if (origins.first != origins.second) {
        for (auto it = origins.first; it != origins.second; ++it)
            if (expected.empty() || originOf(it->second) != expected) return false;
        return true;
    }
    const auto referers = headers.equal_range(types::HEADER_REFERER);
    for (auto it = referers.first; it != referers.second; ++it)
        if (expected.empty() || originOf(it->second) != expected) return false;
    // Neither header: not sent by a browser on another site.
    return true;
}

bool LocalAccess::mayLog(std::uint64_t& leftOut) {
    std::lock_guard lock(m_log_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - m_log_window >= std::chrono::seconds(1)) {
        m_log_window = now;
        m_logged_in_window = 0;
    }
    if (m_logged_in_window >= REFUSAL_LOG_RATE) {
        ++m_left_out;
        return false;
    }
    ++m_logged_in_window;
    leftOut = m_left_out;
    m_left_out = 0;
    return true;
}

std::string LocalAccess::leftOutText(std::uint64_t leftOut) {
    return leftOut == 0 ? std::string()
                        : " (" + std::to_string(leftOut) + " more not logged before this one)";
}

void LocalAccess::refuse(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn,
                         const std::string& reason) {
    std::uint64_t leftOut = 0;
    if (mayLog(leftOut))
        LOG4CPLUS_WARN(m_logger, "Refused " << dozi::http::server::log_path(request->get_method()) << ' '
                                            << dozi::http::server::log_path(request->get_resource())
                                            << " from " << conn->get_remote_ip() << ": " << reason
                                            << leftOutText(leftOut));
    dozi::http::server::handle_forbidden_request(request, conn, reason);
}

bool LocalAccess::admit(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn) {
    if (m_loopback) {
        const auto hosts = request->get_headers().equal_range(types::HEADER_HOST);
        for (auto it = hosts.first; it != hosts.second; ++it) {
            if (!isLoopbackHost(it->second)) {
                refuse(request, conn, "This interface answers to loopback host names only.");
                return false;
            }
        }
    }
    if (!isSameOriginRequest(*request, m_https)) {
        refuse(request, conn, "Requests from another origin may not change anything.");
        return false;
    }
    const std::string& resource = request->get_resource();
    // A large batch without the forwarding key is refused before its body is
    // read; small posts go on to the stream service, which answers them.
    if (request->get_method() == types::REQUEST_METHOD_POST &&
        boost::algorithm::starts_with(resource, "/streams/") &&
        (request->is_chunked() || request->get_content_length() > LOGIN_BODY_MAX) &&
        !::StreamService::presentsForwardingKey(*request, m_forwarding_key)) {
        refuse(request, conn, ::StreamService::FORWARDING_KEY_REFUSAL);
        return false;
    }
    if ((resource == "/keystore" || boost::algorithm::starts_with(resource, "/keystore/")) &&
        !m_sessions.isValid(request->get_cookie(SESSION_COOKIE))) {
        refuse(request, conn, "Log in first (/login).");
        return false;
    }
    return true;
}

void LocalAccess::handleLogin(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn) {
    if (request->get_method() != types::REQUEST_METHOD_POST) {
        dozi::http::server::handle_method_not_allowed(request, conn, types::REQUEST_METHOD_POST);
        return;
    }
    if (!presentsToken(*request, m_token)) {
        std::uint64_t leftOut = 0;
        if (mayLog(leftOut))
            LOG4CPLUS_WARN(m_logger, "Login without the administration token from " << conn->get_remote_ip()
                                                                                    << leftOutText(leftOut));
        auto writer = dozi::http::response_writer::create(conn, *request);
        auto& response = writer->get_response();
        response.set_status_code(types::RESPONSE_CODE_UNAUTHORIZED);
        response.set_status_message(types::RESPONSE_MESSAGE_UNAUTHORIZED);
        response.add_header("WWW-Authenticate", "Bearer");
        response.add_header(types::HEADER_CONTENT_TYPE, types::CONTENT_TYPE_XML);
        writer->send();
        return;
    }
    const std::string session = m_sessions.create();
    LOG4CPLUS_INFO(m_logger, "Login from " << conn->get_remote_ip());
    auto writer = dozi::http::response_writer::create(conn, *request);
    auto& response = writer->get_response();
    response.set_status_code(types::RESPONSE_CODE_NO_CONTENT);
    response.set_status_message(types::RESPONSE_MESSAGE_NO_CONTENT);
    // Scripts never read it, other sites never send it.
    response.add_header(types::HEADER_SET_COOKIE,
                        types::make_set_cookie_header(SESSION_COOKIE, session, "/") +
                            "; HttpOnly; SameSite=Strict" + (m_https ? "; Secure" : ""));
    response.add_header(types::HEADER_CONTENT_TYPE, types::CONTENT_TYPE_XML);
    writer->send();
}

void LocalAccess::handleLogout(const dozi::http::request_ptr& request,
                               const dozi::tcp::connection_ptr& conn) {
    if (request->get_method() != types::REQUEST_METHOD_POST) {
        dozi::http::server::handle_method_not_allowed(request, conn, types::REQUEST_METHOD_POST);
        return;
    }
    if (m_sessions.remove(request->get_cookie(SESSION_COOKIE)))
        LOG4CPLUS_INFO(m_logger, "Logout from " << conn->get_remote_ip());
    auto writer = dozi::http::response_writer::create(conn, *request);
    auto& response = writer->get_response();
    response.set_status_code(types::RESPONSE_CODE_NO_CONTENT);
    response.set_status_message(types::RESPONSE_MESSAGE_NO_CONTENT);
    response.add_header(types::HEADER_SET_COOKIE,
                        types::make_set_cookie_header(SESSION_COOKIE, "", "/", true, 0) +
                            "; HttpOnly; SameSite=Strict" + (m_https ? "; Secure" : ""));
    writer->send();
}

}  // namespace ferrowind::capture
