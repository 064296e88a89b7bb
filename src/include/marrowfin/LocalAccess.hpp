// Who may use the local HTTP interface: a login must present the
// administration token (kept in an owner-only file beside the key store),
// browsers on other sites may not change anything, and on a loopback
// address only loopback host names are answered (no DNS rebinding).
#pragma once

#include <marrowfin/LoginSessions.hpp>

#include <dozi/http/request.hpp>
#include <dozi/http/server.hpp>
#include <dozi/tcp/connection.hpp>

#include <log4cplus/logger.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace ferrowind::capture {

class LocalAccess {
public:
    static constexpr const char* TOKEN_FILE_NAME = "admintoken";
    // Instances that forward their events here present this file's key.
    static constexpr const char* FORWARDING_KEY_FILE_NAME = "forwardingkey";
    static constexpr std::size_t TOKEN_BYTES = 32;
    // the form field of a POST /login that may carry the token
    static constexpr const char* TOKEN_FIELD = "token";

    // Body limits of the interface's resources: a login or a key is small,
    // only the stream service takes the server's maximum.
    static constexpr std::size_t LOGIN_BODY_MAX = 4 * 1024;
    static constexpr std::size_t KEYSTORE_BODY_MAX = 256 * 1024;
    static constexpr std::size_t QUERY_BODY_MAX = 64 * 1024;
    static constexpr std::size_t MAX_CONNECTIONS = 64;
    // One peer address may hold half of them: the others stay for the rest.
    static constexpr std::size_t MAX_CONNECTIONS_PER_PEER = 32;
    // Refusals and failed logins written to the log per second at most; the
    // next line counts those left out.
    static constexpr unsigned REFUSAL_LOG_RATE = 10;
    static constexpr std::chrono::seconds REQUEST_TIMEOUT{20};

    explicit LocalAccess(LoginSessions& sessions);

    // Puts this object's checks in front of every resource of `server` and
    // bounds its connections and the time a request may take to arrive.
    void guard(dozi::http::server& server);

    // Reads the token from `path`, or creates it there (random, mode 0600,
    // linked into place whole) when there is no file. Throws
    // std::runtime_error when the file is not to be trusted or unreadable;
    // the message says how to fix it and never holds the token.
    // `label` names the file in errors ("Administration token", "Forwarding
    // key": the forwarding key of the stream service is made the same way).
    static std::string loadOrCreateToken(const std::string& path, bool* created = nullptr,
                                         const char* label = "Administration token");
    // An existing token file, checked as above; throws when there is none.
    static std::string readToken(const std::string& path, const char* label);

    // Set when the interface starts: the token, whether it listens on a
    // loopback address, whether it serves HTTPS, and the stream service's
    // forwarding key.
    void configure(std::string token, bool loopback, bool https, std::string forwardingKey = {});

    // 2 * TOKEN_BYTES hexadecimal digits.
    static bool isTokenText(const std::string& text);
    // Whether the request carries the token: "Authorization: Bearer TOKEN",
    // or the field "token" of a form-encoded POST body.
    static bool presentsToken(const dozi::http::request& request, const std::string& token);
    // A Host header naming a loopback name or address (port allowed).
    static bool isLoopbackHost(std::string_view host);
    // False when a state-changing request names another origin in its
    // Origin (or, without one, Referer) header than the Host it was sent to.
    static bool isSameOriginRequest(const dozi::http::request& request, bool https);

    // The web server's header filter: answers 403 and returns false for a
    // rebinding Host, a cross-origin state change, or a key-store request
    // without a valid session.
    bool admit(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn);

    // POST /login: 204 with the session cookie for the token, else 401.
    void handleLogin(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn);
    // POST /logout: ends the request's session and clears the cookie.
    void handleLogout(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn);

private:
    // Whether a refusal may be logged now; `leftOut` the lines left out before it.
    bool mayLog(std::uint64_t& leftOut);
    static std::string leftOutText(std::uint64_t leftOut);
    void refuse(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn,
                const std::string& reason);

    LoginSessions& m_sessions;
    std::string m_token;
    std::string m_forwarding_key;
    bool m_loopback = true;
    bool m_https = false;
    log4cplus::Logger m_logger;
    std::mutex m_log_mutex;
    std::chrono::steady_clock::time_point m_log_window{};
    unsigned m_logged_in_window = 0;
    std::uint64_t m_left_out = 0;
};

}  // namespace ferrowind::capture
