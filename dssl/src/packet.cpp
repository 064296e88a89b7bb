#include "dssl/capenv.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

// PktReset clears each field by name: a new field goes there too.
static_assert(sizeof(DSSL_Pkt) == 192, "a field was added or removed: update PktReset");

namespace {

// FNV-1 over a few bytes; inlined, so that fixed lengths unroll.
inline uint32_t fnv_bytes(const uint8_t* p, size_t len, uint32_t h) {
    for (size_t i = 0; i < len; ++i) h = (h * 16777619u) ^ p[i];
    return h;
}

inline uint32_t fnv_port(uint16_t port, uint32_t h) {
    h = (h * 16777619u) ^ static_cast<uint8_t>(port & 0xFF);
    return (h * 16777619u) ^ static_cast<uint8_t>(port >> 8);
}

// memcmp's order of two addresses of `len` bytes.
inline int compare_addresses(const uint8_t* a, const uint8_t* b, size_t len) {
    if (len == 4) {
        const uint32_t x = dssl_get32(a), y = dssl_get32(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return len == 0 ? 0 : std::memcmp(a, b, len);
}

// A session's hash of its two endpoints, the same in either direction: the
// lower address (the shorter first, then by bytes; then the lower port) goes first.
inline uint32_t endpoints_hash(const uint8_t* a1, size_t len1, uint16_t p1, const uint8_t* a2, size_t len2,
                               uint16_t p2) {
    const int c = len1 != len2 ? (len1 > len2 ? 1 : -1) : compare_addresses(a1, a2, len1);
    if (c > 0 || (c == 0 && p2 < p1)) {
        std::swap(a1, a2);
        std::swap(len1, len2);
        std::swap(p1, p2);
    }
    const uint32_t h = fnv_port(p1, fnv_bytes(a1, len1, DSSL_FNV1_32_INIT));
    // As DSSLIpAddrHash: a start of 0 is the initial value.
    return fnv_port(p2, fnv_bytes(a2, len2, h == 0 ? DSSL_FNV1_32_INIT : h));
}

// The VLAN tags combined into a session's hash (none: a zero).
inline uint32_t vlan_hash(const uint16_t* vlan_ids, uint32_t h) {
    if (vlan_ids[0] == 0) return fnv_port(0, h);
    for (int i = 0; i < DSSL_VLAN_SLOTS && vlan_ids[i] != 0; ++i) h = fnv_port(vlan_ids[i], h);
    return h;
}

}  // namespace

int IP_ADDR_LEN(const uint8_t* h) {
    if (h[0] >= 0x40 && h[0] <= 0x4F) return 4;
    if (IS_IPV6(h)) return 16;
    return 0;
}

int GET_IP_SRC(const uint8_t* h, const uint8_t** out) {
    if (IS_IPV4(h)) {
        *out = h + 12;
        return 4;
    }
    if (IS_IPV6(h)) {
        *out = h + 8;
        return 16;
    }
    return 0;
}

int GET_IP_DST(const uint8_t* h, const uint8_t** out) {
    if (IS_IPV4(h)) {
        *out = h + 16;
        return 4;
    }
    if (IS_IPV6(h)) {
        *out = h + 24;
        return 16;
    }
    return 0;
}

static void set_addr(ip_addr* out, const uint8_t* src, int len) {
    out->len = static_cast<uint8_t>(len);
    if (len) std::memcpy(out->addr, src, static_cast<size_t>(len));
}

void GET_IP_SRC_ST(const uint8_t* h, ip_addr* out) {
    const uint8_t* p = nullptr;
    set_addr(out, p, 0);
    int len = GET_IP_SRC(h, &p);
    set_addr(out, p, len);
}

void GET_IP_DST_ST(const uint8_t* h, ip_addr* out) {
    const uint8_t* p = nullptr;
    int len = GET_IP_DST(h, &p);
    set_addr(out, p, len);
}

uint8_t GET_IP_PROTO(const uint8_t* h) {
    if (IS_IPV4(h)) return h[9];
    if (IS_IPV6(h)) return h[6];
    return 0;
}

void GET_ARP_IP_SRC_ST(const uint8_t* arp, ip_addr* out) { set_addr(out, arp + 14, 4); }
void GET_ARP_IP_DST_ST(const uint8_t* arp, ip_addr* out) { set_addr(out, arp + 24, 4); }

uint8_t* PKT_IP_PAYLOAD(const DSSL_Pkt* p) {
    if (IS_IPV4(p->ip_hdr)) return p->ip_hdr + (p->ip_hdr[0] & 0x0F) * 4;
    return p->ip_hdr + 40;
}

int ADDR_CMP_ST(const ip_addr* a, const ip_addr* b) {
    if (a->len > b->len) return 1;
    if (a->len < b->len) return -1;
    return compare_addresses(a->addr, b->addr, a->len);
}

int ADDR_XOR_ST(ip_addr* a, const ip_addr* b) {
    if (a->len != b->len) return 1;
    for (int i = 0; i < a->len && i < 16; ++i) a->addr[i] ^= b->addr[i];
    return 0;
}

int ADDR_OR_ST(ip_addr* a, const ip_addr* b) {
    if (a->len != b->len) return 1;
    for (int i = 0; i < a->len && i < 16; ++i) a->addr[i] |= b->addr[i];
    return 0;
}

const char* IpAddressToString(const ip_addr* a, char* buf) {
    const uint8_t* x = a->addr;
    if (a->len == 4) {
        std::sprintf(buf, "%u.%u.%u.%u", x[0], x[1], x[2], x[3]);
    } else if (a->len == 16) {
        std::sprintf(buf, "%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X", x[0],
                     x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9], x[10], x[11], x[12], x[13], x[14],
                     x[15]);
    } else {
        std::strcpy(buf, "<invalid IP adrress type>");
    }
    return buf;
}

const char* AddressToString(const ip_addr* a, uint16_t port, char* buf) {
    char addr[48];
    IpAddressToString(a, addr);
    if (a->len == 16)
        std::sprintf(buf, "[%s]:%u", addr, port);
    else
        std::sprintf(buf, "%s:%u", addr, port);
    return buf;
}

// ---------------------------------------------------------------------------

static uint8_t* move_ptr(const uint8_t* p, const uint8_t* old_base, uint8_t* new_base) {
    return p ? new_base + (p - old_base) : nullptr;
}

// The header pointers of src's frame at `old_base`, moved to `new_base`
// (dst may be src).
static void move_headers(DSSL_Pkt* dst, const DSSL_Pkt* src, const uint8_t* old_base, uint8_t* new_base) {
    dst->eth_hdr = move_ptr(src->eth_hdr, old_base, new_base);
    dst->arp_hdr = move_ptr(src->arp_hdr, old_base, new_base);
    dst->ip_hdr = move_ptr(src->ip_hdr, old_base, new_base);
    dst->tcp_hdr = move_ptr(src->tcp_hdr, old_base, new_base);
    dst->udp_hdr = move_ptr(src->udp_hdr, old_base, new_base);
}

// Everything but the frame bytes and the queue links.
static void copy_fields(DSSL_Pkt* dst, const DSSL_Pkt* src, uint8_t* new_frame) {
    dst->capture_time = src->capture_time;
    dst->captured_length = src->captured_length;
    dst->wire_length = src->wire_length;
    dst->frame = new_frame;
    dst->payload_length = src->payload_length;
    dst->owner_session = src->owner_session;
    dst->link_type = src->link_type;
    dst->fragment_count = src->fragment_count;
    dst->vxlan_id = src->vxlan_id;
    std::memcpy(dst->vlan_ids, src->vlan_ids, sizeof(dst->vlan_ids));
    dst->acked_at = src->acked_at;
    dst->pkt_flags =
        static_cast<uint16_t>(src->pkt_flags & ~PKT_FLAG_FRAME_LENT);  // the copy's frame is its own
    dst->session_hash = src->session_hash;
    dst->source_name = src->source_name;
    dst->source_id = src->source_id;
    move_headers(dst, src, src->frame, new_frame);
    dst->queue_next = nullptr;
    dst->queue_prev = nullptr;
    dst->batch_count = 0;
    dst->frame_owner = nullptr;
}

void PktCopy(DSSL_Pkt* dst, const DSSL_Pkt* src) {
    uint8_t* new_frame = reinterpret_cast<uint8_t*>(dst + 1);
    if (src->captured_length) std::memcpy(new_frame, src->frame, src->captured_length);
    copy_fields(dst, src, new_frame);
}

void PktCopyRecord(DSSL_Pkt* dst, const DSSL_Pkt* src, void* frame_owner) {
    copy_fields(dst, src, src->frame);
    dst->frame_owner = frame_owner;
}

void PktCopyFor(DSSL_Pkt* record, const DSSL_Pkt* src, DSSL_Pkt* block) {
    uint8_t* new_frame = reinterpret_cast<uint8_t*>(block + 1);
    if (src->captured_length) std::memcpy(new_frame, src->frame, src->captured_length);
    copy_fields(record, src, new_frame);
}

void PktStreamRecord(DSSL_Pkt* block, const DSSL_Pkt* record) {
#if defined(__SSE2__)
    static_assert(sizeof(DSSL_Pkt) % sizeof(__m128i) == 0);
    if (reinterpret_cast<uintptr_t>(block) % alignof(__m128i) == 0) {
        auto* to = reinterpret_cast<__m128i*>(block);
        const auto* from = reinterpret_cast<const __m128i*>(record);
        for (size_t i = 0; i < sizeof(DSSL_Pkt) / sizeof(__m128i); ++i)
            _mm_stream_si128(to + i, _mm_loadu_si128(from + i));
        return;
    }
#endif
    std::memcpy(block, record, sizeof *record);
}

void PktStreamFence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

void PktKeepFrame(DSSL_Pkt* p) {
    if (!(p->pkt_flags & PKT_FLAG_FRAME_LENT)) return;
    uint8_t* own = reinterpret_cast<uint8_t*>(p + 1);
    const uint8_t* shared = p->frame;
    if (p->captured_length) std::memcpy(own, shared, p->captured_length);
    p->frame = own;
    move_headers(p, p, shared, own);
    p->pkt_flags &= static_cast<uint16_t>(~PKT_FLAG_FRAME_LENT);
}

static DSSL_Pkt* alloc_block(size_t size, CapEnv* env) {
    void* block = (env && env->alloc_hook) ? env->alloc_hook(size, env->alloc_hook_data) : std::malloc(size);
    return static_cast<DSSL_Pkt*>(block);
}

DSSL_Pkt* PktClone(const DSSL_Pkt* src, CapEnv* env) {
    DSSL_Pkt* dst = alloc_block(PktBlockSize(src), env);
    if (dst) PktCopy(dst, src);
    return dst;
}

int PktCloneChunk(const DSSL_Pkt* src, int tail_len, DSSL_Pkt** out, CapEnv* env) {
    if (tail_len <= 0 || tail_len > src->payload_length || !src->tcp_hdr || !out)
        return DSSL_E_INVALID_PARAMETER;
    DSSL_Pkt* dst = alloc_block(PktBlockSize(src), env);
    if (!dst) return DSSL_E_OUT_OF_MEMORY;
    uint8_t* new_frame = reinterpret_cast<uint8_t*>(dst + 1);
    const uint8_t* payload = PKT_TCP_PAYLOAD(src);
    size_t head_len = static_cast<size_t>(payload - src->frame);
    uint32_t dropped = src->payload_length - static_cast<uint32_t>(tail_len);
    std::memcpy(new_frame, src->frame, head_len);
    std::memcpy(new_frame + head_len, payload + dropped, static_cast<size_t>(tail_len));
    // The copy keeps captured_length: zero what follows the kept bytes rather
    // than hand on whatever the allocator left there.
    const size_t used = head_len + static_cast<size_t>(tail_len);
    if (src->captured_length > used) std::memset(new_frame + used, 0, src->captured_length - used);
    copy_fields(dst, src, new_frame);
    dst->payload_length = static_cast<uint16_t>(tail_len);
    dssl_put32(dst->tcp_hdr + 4, PKT_TCP_SEQ(src) + dropped);
    *out = dst;
    return 0;
}

int PktCache(DSSL_Pkt* p, CapEnv* env) {
    if (!env || !env->is_cache_enabled_callback || !env->is_cache_enabled_callback(env) ||
        !env->cache_callback)
        return 0;
    if (!p->owner_session || p->owner_session->cache_state == 2) return 0;
    PktKeepFrame(p);
    env->cache_callback(env, p);
    return 1;
}

void doPktFree(DSSL_Pkt* p, CapEnv* env) {
    if (env && env->free_hook)
        env->free_hook(p, PktBlockSize(p), env->alloc_hook_data);
    else
        std::free(p);
}

void PktFree(DSSL_Pkt* p, CapEnv* env) {
    if (!PktCache(p, env)) doPktFree(p, env);
}

// ---------------------------------------------------------------------------

uint32_t fnv_32_buf(const void* buf, size_t len, uint32_t hval) {
    return fnv_bytes(static_cast<const uint8_t*>(buf), len, hval);
}

uint32_t DSSLIpAddrHash(const ip_addr* a, int count, uint32_t start) {
    if (!a) return 0xFFFFFFFFu;
    if (count == 0) count = a->len;
    if (count > 16) count = 16;
    if (start == 0) start = DSSL_FNV1_32_INIT;
    return fnv_32_buf(a->addr, static_cast<size_t>(count), start);
}

uint32_t DSSLIpAddrHashCombine(const ip_addr* a, uint16_t port, uint32_t start) {
    if (!a) return 0xFFFFFFFFu;
    return fnv_port(port, DSSLIpAddrHash(a, a->len, start));
}

uint32_t DSSLVlanIdHashCombine(const uint16_t* vlan_ids, uint32_t h) { return vlan_hash(vlan_ids, h); }

static uint32_t hash_endpoints(const ip_addr* a1, uint16_t p1, const ip_addr* a2, uint16_t p2) {
    return endpoints_hash(a1->addr, std::min<size_t>(a1->len, 16), p1, a2->addr,
                          std::min<size_t>(a2->len, 16), p2);
}

uint32_t DSSLTcpSessionHash(const ip_addr* a1, uint16_t port1, const ip_addr* a2, uint16_t port2,
                            const uint16_t* vlan_ids) {
    return DSSLVlanIdHashCombine(vlan_ids, hash_endpoints(a1, port1, a2, port2));
}

uint32_t DSSLIPSessionHash(const ip_addr* a1, uint16_t port1, const ip_addr* a2, uint16_t port2,
                           const uint8_t extra[2]) {
    return fnv_32_buf(extra, 2, hash_endpoints(a1, port1, a2, port2));
}

// DSSLTcpSessionHash of the packet's endpoints, read in place: every packet
// a reading thread spreads is hashed, and building two address records per
// packet cost as much as the hash itself.
static uint32_t packet_session_hash(const DSSL_Pkt* p) {
    const uint8_t* a1 = nullptr;
    const uint8_t* a2 = nullptr;
    size_t len = 0;
    if (p->ip_hdr) {
        if (IS_IPV4(p->ip_hdr)) {
            a1 = p->ip_hdr + 12;
            a2 = p->ip_hdr + 16;
            len = 4;
        } else if (IS_IPV6(p->ip_hdr)) {
            a1 = p->ip_hdr + 8;
            a2 = p->ip_hdr + 24;
            len = 16;
        }
    } else if (p->arp_hdr) {
        a1 = p->arp_hdr + 14;
        a2 = p->arp_hdr + 24;
        len = 4;
    }
    uint16_t p1 = 0, p2 = 0;
    if (p->tcp_hdr) {
        p1 = PKT_TCP_SPORT(p);
        p2 = PKT_TCP_DPORT(p);
    } else if (p->udp_hdr) {
        p1 = PKT_UDP_SPORT(p);
        p2 = PKT_UDP_DPORT(p);
    }
    return vlan_hash(p->vlan_ids, endpoints_hash(a1, len, p1, a2, len, p2));
}

uint32_t DSSLPktSessionHash(const DSSL_Pkt* p) {
    if (p->pkt_flags & PKT_FLAG_SESSION_HASH) return p->session_hash;
    return packet_session_hash(p);
}

uint32_t DSSLPktKeepSessionHash(DSSL_Pkt* p) {
    p->session_hash = packet_session_hash(p);
    p->pkt_flags |= PKT_FLAG_SESSION_HASH;
    return p->session_hash;
}
