// Sessions (one tracked conversation) and their two streams (one per
// direction), with TCP reassembly.
#pragma once

#include "dssl/packet.h"
#include "dssl/ssl_link.h"

typedef struct SessionTable_ SessionTable;

// Session types
#define SESSION_TYPE_NONE 0
#define SESSION_TYPE_TCP 1
#define SESSION_TYPE_SSL 2
#define SESSION_TYPE_TCP_UNDECIDED 3
#define SESSION_TYPE_UDP 4
#define SESSION_TYPE_IP 5
#define SESSION_TYPE_ARP 6

// TcpStream state_flags
#define STREAM_SYN_SEEN 0x01
#define STREAM_FIN_SEEN 0x02
#define STREAM_RST_SEEN 0x04
#define STREAM_MID_START 0x08
// highest_ack holds an acknowledgement this direction sent. Needed because
// with wrap-around comparison 0 cannot stand for "nothing acknowledged yet".
#define STREAM_ACK_SEEN 0x10

typedef int (*MissingPacketCallbackProc)(NM_PacketDir dir, void* user_data, uint32_t seq, uint32_t len);
typedef void (*PacketCallbackProc)(void* user_data, NM_PacketDir dir, const DSSL_Pkt* pkt);

typedef struct TcpStreamAck_ {
    uint32_t ack;
    struct timeval time;
} TcpStreamAck;

typedef struct TcpStream_ {
    ip_addr endpoint;
    uint16_t port;  // host order
    uint16_t state_flags;
    DSSL_Pkt* queue_head;
    DSSL_Pkt* queue_tail;
    uint32_t next_seq;
    uint32_t highest_ack;
    TcpSession* session;
    int32_t queue_length;
    uint32_t initial_seq;
    struct timeval first_packet_time;
    struct timeval syn_acked_time;
    TcpStreamAck recent_acks[2];
    int32_t recent_ack_slot;
    uint32_t packet_count;
    uint32_t empty_ack_count;
    uint32_t data_packet_count;
    uint32_t retransmission_count;
    uint64_t byte_count;
} TcpStream;

typedef int (*SessionPacketHandler)(TcpStream* stream, DSSL_Pkt* pkt);

struct _TcpSession {
    int32_t type;
    // Its hash in the session table, kept from when it was added there.
    // The table's links first: a chain's walk reads them on the line a
    // packet's match reads anyway.
    uint32_t table_hash;
    TcpSession* bucket_next;
    TcpStream client_stream;
    TcpStream server_stream;
    int32_t closing;
    int32_t ssl_redetect;  // set by SessionRequestSSLRedetection
    DataCallbackProc data_callback;
    ErrorCallbackProc error_callback;
    EventCallbackProc event_callback;
    void* user_data;
    struct timeval last_packet_time;
    int64_t last_activity;
    const int64_t* source_clock;  // CapEnv::packet_clock when the session began
    SessionPacketHandler handler;
    DSSL_Session* ssl_session;
    CapEnv* env;
    int32_t missing_packet_timeout;
    int32_t missing_packet_count;
    MissingPacketCallbackProc missing_packet_callback;
    PacketCallbackProc packet_callback;
    uint8_t ip_protocol;
    uint16_t vlan_ids[DSSL_VLAN_SLOTS];
    int32_t cache_state;
};

// ---------------------------------------------------------------------------
// Sessions

int SessionInit(CapEnv* env, TcpSession* s, DSSL_Pkt* pkt, int type);
int ArpSessionInit(CapEnv* env, TcpSession* s, DSSL_Pkt* pkt);
int IpSessionInit(CapEnv* env, TcpSession* s, DSSL_Pkt* pkt);
int UdpSessionInit(CapEnv* env, TcpSession* s, DSSL_Pkt* pkt);
int TcpSessionInit(CapEnv* env, TcpSession* s, DSSL_Pkt* pkt);
// Releases everything the session holds and the session itself (malloc'ed).
void SessionFree(TcpSession* s);
void SessionProcessPacket(CapEnv* env, DSSL_Pkt* pkt, int* kept);
// The same, with the packet's direction in its session when the caller has
// worked it out already (NM_DIR_UNKNOWN: not known, worked out here).
void SessionProcessPacketInDirection(CapEnv* env, DSSL_Pkt* pkt, int* kept, NM_PacketDir dir);
NM_PacketDir SessionGetPacketDirection(const TcpSession* s, const DSSL_Pkt* pkt);
void SessionFlushPacketQueue(TcpSession* s);
int SessionCleanMissingPackets(TcpSession* s, int64_t now);
int SessionIsSSLEstablished(const TcpSession* s);
int IsNewTcpSessionPacket(const DSSL_Pkt* pkt);
void SessionSetCallback(TcpSession* s, DataCallbackProc data_callback, ErrorCallbackProc error_callback,
                        void* user_data);
void SessionSetEventCallback(TcpSession* s, EventCallbackProc event_callback);
void SessionSetMissingPacketCallback(TcpSession* s, MissingPacketCallbackProc cb, int count, int timeout);
void SessionSetPacketCallback(TcpSession* s, PacketCallbackProc cb);
void SessionSetUserData(TcpSession* s, void* data);
void* SessionGetUserData(const TcpSession* s);
void SessionUnsetData(TcpSession* s);
void SessionSetCacheState(TcpSession* s, int state);
void TouchSession(TcpSession* s, const DSSL_Pkt* pkt);
void SessionSetInvalid(TcpSession* s);
void SessionUpgradeToSSL(TcpSession* s);
// The application protocol handed the connection to TLS (STARTTLS): once the
// data seen so far is delivered, the session looks for an SSL hello again.
void SessionRequestSSLRedetection(TcpSession* s);
void SessionDowngradeToTcp(TcpSession* s);
// buf must hold at least 100 bytes.
const char* SessionToString(const TcpSession* s, char* buf);
void SessionSelectHandler(TcpSession* s, const DSSL_Pkt* pkt);

// Packet handlers, one per session type
int SessionIgnoreHandler(TcpStream* stream, DSSL_Pkt* pkt);
int SessionDataHandler(TcpStream* stream, DSSL_Pkt* pkt);
int SessionSSLHandler(TcpStream* stream, DSSL_Pkt* pkt);
int SessionDetectSSLCallback(TcpStream* stream, DSSL_Pkt* pkt);
int SessionArpHandler(TcpStream* stream, DSSL_Pkt* pkt);

// ---------------------------------------------------------------------------
// Streams

void StreamInit(TcpStream* stream, TcpSession* s, const ip_addr* addr, uint16_t port);
void StreamFreeData(TcpStream* stream);
// Inline: asked several times for every packet, from every file here.
inline TcpStream* StreamGetPeer(const TcpStream* st) {
    TcpSession* s = st->session;
    if (!s) return nullptr;
    if (st == &s->client_stream) return &s->server_stream;
    if (st == &s->server_stream) return &s->client_stream;
    return nullptr;
}
inline NM_PacketDir StreamGetPacketDirection(const TcpStream* st) {
    TcpSession* s = st->session;
    if (!s) return NM_DIR_UNKNOWN;
    if (st == &s->client_stream) return NM_DIR_CLIENT_TO_SERVER;
    if (st == &s->server_stream) return NM_DIR_SERVER_TO_CLIENT;
    return NM_DIR_UNKNOWN;
}
int StreamProcessPacket(TcpStream* stream, DSSL_Pkt* pkt, int* progress, int* kept);
int StreamPollPackets(TcpStream* stream, int* progress, int resolve);
int StreamHasMissingPacket(const TcpStream* stream, int64_t now);
int StreamHandleMissingPacket(TcpStream* stream, int* progress);
int StreamConsumeHead(TcpStream* stream, int* progress);
int StreamConsumeHeadOverlap(TcpStream* stream, int* progress, int len);
void StreamDiscardQueue(TcpStream* stream);
int IsPacketAcknowledged(const TcpStream* stream, const DSSL_Pkt* pkt);
int FindPacketAckTime(const TcpStream* stream, DSSL_Pkt* pkt);
void StreamCountPacket(TcpStream* stream, const DSSL_Pkt* pkt);
// The same, and the session's packet callback sees it.
void StreamCountAndReportPacket(TcpStream* stream, const DSSL_Pkt* pkt);
int StreamConsumeUDPPacket(TcpStream* stream, DSSL_Pkt* pkt);
int StreamConsumeIPPacket(TcpStream* stream, DSSL_Pkt* pkt);
int StreamConsumeARPPacket(TcpStream* stream, DSSL_Pkt* pkt);
