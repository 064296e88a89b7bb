// The capture environment: the session engine of one processing thread. It
// owns the session table and the SSL environment, decides which kind of
// session a packet opens and who owns packet records. No locks: one thread
// uses an environment at a time.
#pragma once

#include "dssl/errors.h"
#include "dssl/packet.h"
#include "dssl/session.h"
#include "dssl/session_table.h"
#include "dssl/ssl_link.h"

#include <pcap/pcap.h>

// Session events (third argument of the session callback)
#define SESSION_EVENT_NEW 0
#define SESSION_EVENT_CLOSED 1
#define SESSION_EVENT_TABLE_FULL 2

#define DSSL_DEFAULT_TCP_TIMEOUT 180
#define DSSL_DEFAULT_IDLE_TIMEOUT 10

typedef void (*CapEnvSessionCallback)(CapEnv* env, TcpSession* session, char event);
typedef void (*CapEnvCacheCallback)(CapEnv* env, DSSL_Pkt* pkt);
typedef int (*CapEnvIsCacheEnabledCallback)(CapEnv* env);
typedef void* (*CapEnvAllocHook)(size_t size, void* data);
typedef void (*CapEnvFreeHook)(void* block, size_t size, void* data);

// One server known to speak plain TCP.
typedef struct IpPortWildCard_ {
    ip_addr address;
    ip_addr wildcard_mask;  // bits set are not compared
    uint16_t port;          // host order; 0 matches every port
} IpPortWildCard;

struct CapEnv_ {
    pcap_t* pcap_handle;
    pcap_handler link_handler;
    IpPortWildCard** tcp_servers;
    int32_t tcp_server_count;
    int32_t own_packets;
    int32_t ssl_pass_thru;
    SessionTable* session_table;
    DSSL_Env* ssl_env;
    CapEnvSessionCallback session_callback;
    void* session_callback_data;
    CapEnvCacheCallback cache_callback;
    CapEnvIsCacheEnabledCallback is_cache_enabled_callback;
    CapEnvAllocHook alloc_hook;
    CapEnvFreeHook free_hook;
    void* alloc_hook_data;
    // The clock (seconds) of the source of the packet being processed, set
    // by a caller that mixes sources whose times differ (several capture
    // files read at once): its sessions idle out and give up on missing
    // packets by that clock. Null: by the clock the table is cleaned with.
    const int64_t* packet_clock;
};

// Life cycle
int CapEnvCreate(pcap_t* handle, int session_table_size, int ssl_cache_timeout, int tcp_timeout,
                 int udp_timeout, int ip_timeout, int arp_timeout,
                 const DSSL_SessionCacheCallbacks* session_cache,
                 const DSSL_TicketCacheCallbacks* ticket_cache, CapEnv** out);
void CapEnvDestroy(CapEnv* env);
void CapEnvProcessPacket(CapEnv* env, DSSL_Pkt* pkt);
int CapEnvCapture(CapEnv* env);

// Settings and callbacks
void CapEnvSetSessionCallback(CapEnv* env, CapEnvSessionCallback cb, void* user_data);
void* CapEnvGetUserData(CapEnv* env);
void CapEnvSetCacheCallback(CapEnv* env, CapEnvCacheCallback cb);
void CapEnvSetIsCacheEnabledCallback(CapEnv* env, CapEnvIsCacheEnabledCallback cb);
void CapEnvSetOwnPackets(CapEnv* env, int own);
void CapEnvSetSslPassThru(CapEnv* env, int pass_thru);
void CapEnvSetMaxSessionCount(CapEnv* env, int max_sessions);
int CapEnvGetMaxSessionCount(const CapEnv* env);
void CapEnvSetSessionCleanupLimit(CapEnv* env, int limit);
void CapEnvSetMaxReassemblyPacketCount(CapEnv* env, int max_packets);
int CapEnvGetMaxReassemblyPacketCount(const CapEnv* env);
// Bytes of held TCP segments at most (0: no bound; default
// DSSL_DEFAULT_MAX_QUEUED_BYTES).
void CapEnvSetMaxReassemblyBytes(CapEnv* env, uint64_t max_bytes);
void CapEnvSetTcpCleanupOffset(CapEnv* env, int offset);

// SSL servers and keys
int CapEnvAddSSLKey(CapEnv* env, EVP_PKEY* key);
int CapEnvSetSSL_ServerInfo(CapEnv* env, const ip_addr* addr, uint16_t port, const char* key_file,
                            const char* password);
int CapEnvSetSSL_ServerInfoWithKey(CapEnv* env, const ip_addr* addr, uint16_t port, EVP_PKEY* key);
DSSL_ServerInfo* CapEnvFindDSSL_ServerInfo(CapEnv* env, const ip_addr* addr, uint16_t port);
int CapEnvIsSSLPacket(const CapEnv* env, const DSSL_Pkt* pkt);
int CapEnvIsMissingKeyServerPacket(const CapEnv* env, const DSSL_Pkt* pkt);

// Plain-TCP servers
int CapEnvAddTcpServer(CapEnv* env, const ip_addr* address, const ip_addr* wildcard_mask, uint16_t port);
int IpWildCardMatch(const ip_addr* addr, uint16_t port, const IpPortWildCard* entry);
int CapEnvIsKnownTcpServerPacket(const CapEnv* env, const DSSL_Pkt* pkt);

// Memory figures; each out pointer may be null.
void CapEnvGetMemoryUsage(const CapEnv* env, uint32_t* sessions, uint32_t* ssl_cache_entries,
                          uint32_t* queued_packets, uint64_t* queued_bytes, uint32_t* ssl_servers,
                          uint32_t* missing_key_servers, uint32_t* ssl_keys);

int _CaptureEnv_ResolveSessionType(CapEnv* env, const DSSL_Pkt* pkt);

// ---------------------------------------------------------------------------
// The library's own libpcap handlers and packet decoders. Each handler builds
// a packet record on its stack and ends in CapEnvProcessPacket; malformed or
// truncated frames are dropped.

pcap_handler GetPcapHandler(pcap_t* handle);
void pcap_cb_ethernet(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes);
void pcap_cb_linux_sll(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes);
void pcap_cb_local_loopback(u_char* user, const struct pcap_pkthdr* hdr, const u_char* bytes);
void DecodeIpPacket(CapEnv* env, DSSL_Pkt* pkt, const uint8_t* data, uint32_t len);
void DecodeTcpPacket(CapEnv* env, DSSL_Pkt* pkt, const uint8_t* data, uint32_t len);
void DecodeUdpPacket(CapEnv* env, DSSL_Pkt* pkt, const uint8_t* data, uint32_t len);
void DecodeArpPacket(CapEnv* env, DSSL_Pkt* pkt, const uint8_t* data, uint32_t len);
void DecodeVLANPacket(CapEnv* env, DSSL_Pkt* pkt, const uint8_t* data, uint32_t len);

// The library's logging hook; does nothing in this system.
void nmLogMessage(int code, const char* format, ...);
#define NM_LOG_LINK_LAYER 0x3001
