#include <marrowfin/LoginSessions.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace ferrowind::capture {

std::string LoginSessions::create() {
    unsigned char bytes[ID_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("Unable to create a session identifier");
    static const char HEX[] = "0123456789abcdef";
    std::string id;
    id.reserve(2 * ID_BYTES);
    for (unsigned char b : bytes) {
        id += HEX[b >> 4];
        id += HEX[b & 0x0f];
    }
    const Clock::time_point now = m_now();
    std::lock_guard lock(m_mutex);
    std::erase_if(m_sessions, [now](const auto& session) { return session.second.expiry <= now; });
    if (m_sessions.size() >= MAX_SESSIONS) {
        auto idle = std::min_element(m_sessions.begin(), m_sessions.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        m_sessions.erase(idle);
    }
    m_sessions.emplace(id, Session{now + LIFETIME, ++m_uses});
    return id;
}

bool LoginSessions::isValid(const std::string& id) const {
    if (id.size() != 2 * ID_BYTES) return false;
    const Clock::time_point now = m_now();
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end() || it->second.expiry <= now) return false;
    it->second.lastUse = ++m_uses;
    return true;
}

bool LoginSessions::remove(const std::string& id) {
    std::lock_guard lock(m_mutex);
    return m_sessions.erase(id) != 0;
}

std::size_t LoginSessions::size() const {
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

}  // namespace ferrowind::capture
