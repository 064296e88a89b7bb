// Helpers shared by the SSL sources; not part of the public interface.
#pragma once

#include <cstring>

#include "dssl/ssl_session.h"

#include <openssl/evp.h>

namespace dssl_internal {

inline uint16_t get_u16(const u_char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_u24(const u_char* p) {
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// Same-server test: equal ports and equal addresses (length first, then bytes).
inline bool same_address(const ip_addr& a, const ip_addr& b) {
    return a.len == b.len && std::memcmp(a.addr, b.addr, a.len) == 0;
}

// Source and destination of a packet's IP and TCP headers; false when the
// packet has none.
bool packet_endpoints(const DSSL_Pkt* pkt, ip_addr* src, uint16_t* sport, ip_addr* dst, uint16_t* dport);

// Capture time of the session's current packet, or null.
const struct timeval* session_now(const DSSL_Session* sess);

// Wipes secrets so that the compiler cannot drop the stores.
void wipe(void* p, size_t n);

// Scratch space for key material, wiped by its destructor so that no exit
// path can leave a secret behind. Converts to the byte pointer it replaces.
template <size_t N>
class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer() { wipe(m_bytes, N); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    operator u_char*() { return m_bytes; }
    static constexpr size_t size() { return N; }

private:
    u_char m_bytes[N];
};

// Wipes an object that holds a secret when the scope ends.
class WipeOnExit {
public:
    WipeOnExit(void* p, size_t n) : m_p(p), m_n(n) {}
    ~WipeOnExit() { wipe(m_p, m_n); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* m_p;
    size_t m_n;
};

// Points the session at a server entry (or none), keeping the entries'
// session counts: a withdrawn entry goes when no session points at it.
void set_server_info(DSSL_Session* sess, DSSL_ServerInfo* entry);

// Raises an event through the session's callback.
void raise_event(DSSL_Session* sess, int event, const void* data);

// Final value of a copy of a running hash, leaving the running one as it is.
inline bool hash_snapshot(EVP_MD_CTX* running, u_char* out, unsigned int* len) {
    if (!running) return false;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy) return false;
    const bool ok = EVP_MD_CTX_copy_ex(copy, running) > 0 && EVP_DigestFinal_ex(copy, out, len) > 0;
    EVP_MD_CTX_free(copy);
    return ok;
}

}  // namespace dssl_internal
