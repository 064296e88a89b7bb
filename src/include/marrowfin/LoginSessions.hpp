// Sessions of the local HTTP interface: every login gets its own random,
// unguessable identifier, which later requests present in a cookie.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace ferrowind::capture {

class LoginSessions {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t ID_BYTES = 32;
    // Logins are free, so the table is bounded: the oldest session goes first.
    static constexpr std::size_t MAX_SESSIONS = 1024;
    static constexpr std::chrono::hours LIFETIME{12};

    // A new session; its identifier is 64 lower-case hexadecimal digits.
    // Throws std::runtime_error when no random bytes can be had.
    std::string create();
    // Whether `id` names a session that has not expired.
    bool isValid(const std::string& id) const;
    std::size_t size() const;

    // Tests move the clock.
    void setClockForTest(Clock::time_point (*now)()) { m_now = now; }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Clock::time_point> m_sessions;  // id -> expiry
    Clock::time_point (*m_now)() = &Clock::now;
};

}  // namespace ferrowind::capture
