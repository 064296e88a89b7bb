// Sessions of the local HTTP interface: every login gets its own random,
// unguessable identifier, which later requests present in a cookie.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ferrowind::capture {

class LoginSessions {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t ID_BYTES = 32;
    // The table is bounded: the session used least recently goes first, so
    // a flood of logins cannot push out an administrator at work.
    static constexpr std::size_t MAX_SESSIONS = 1024;
    static constexpr std::chrono::hours LIFETIME{12};

    // A new session; its identifier is 64 lower-case hexadecimal digits.
    // Throws std::runtime_error when no random bytes can be had.
    std::string create();
    // Whether `id` names a session that has not expired; a valid one counts
    // as used now.
    bool isValid(const std::string& id) const;
    // Ends a session (logout); false when there was none of that id.
    bool remove(const std::string& id);
    std::size_t size() const;

    // Tests move the clock.
    void setClockForTest(Clock::time_point (*now)()) { m_now = now; }

private:
    mutable std::mutex m_mutex;
    struct Session {
        Clock::time_point expiry;
        std::uint64_t lastUse;  // order of use, larger is later
    };
    mutable std::map<std::string, Session> m_sessions;
    mutable std::uint64_t m_uses = 0;
    Clock::time_point (*m_now)() = &Clock::now;
};

}  // namespace ferrowind::capture
