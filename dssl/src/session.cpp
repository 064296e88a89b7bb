#include "dssl/capenv.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace {

int64_t packet_second(const DSSL_Pkt* p) {
    return (p && p->capture_time.tv_sec) ? static_cast<int64_t>(p->capture_time.tv_sec)
                                         : static_cast<int64_t>(time(nullptr));
}

// The six classic TCP flag bits.
constexpr uint8_t kClassicFlags = 0x3F;

void exchange_streams(TcpSession* s) {
    std::swap(s->client_stream, s->server_stream);
    // Queued packets keep pointing at their session; nothing else refers to
    // a stream by address.
}

bool is_pass_thru_code(int code) {
    return code == -37 || code == -27 || code == -26 || code == -20 || code == -12 || code == -11 ||
           code == DSSL_E_SSL_CANNOT_DECRYPT_TLS13;
}

bool ssl_handshake_unfinished(const TcpSession* s) {
    return dssl_session_get_stack_state(s->ssl_session, NM_DIR_CLIENT_TO_SERVER) <
               SSL_STACK_STATE_HANDSHAKE_DONE ||
           dssl_session_get_stack_state(s->ssl_session, NM_DIR_SERVER_TO_CLIENT) <
               SSL_STACK_STATE_HANDSHAKE_DONE;
}

void give_up(TcpSession* s) { SessionSetInvalid(s); }

bool session_given_up(const TcpSession* s) {
    return s->type == SESSION_TYPE_NONE && s->handler == SessionIgnoreHandler;
}

// A given-up session decodes nothing more, but its packets still count for
// the flow and a TCP close still ends it (the stream layer does both for
// type 0).
void count_given_up_packet(TcpSession* s, DSSL_Pkt* p, int* kept, NM_PacketDir dir) {
    if (dir == NM_DIR_UNKNOWN) return;
    TcpStream* stream = dir == NM_DIR_CLIENT_TO_SERVER ? &s->client_stream : &s->server_stream;
    if (p->tcp_hdr) {
        int progress = 0;
        StreamProcessPacket(stream, p, &progress, kept);
    } else {
        StreamCountAndReportPacket(stream, p);
    }
}

// An address as it lies in a packet's header (len 0: none).
struct PacketAddress {
    const uint8_t* at = nullptr;
    int len = 0;
};

PacketAddress ip_source(const uint8_t* h) {
    if (IS_IPV4(h)) return {h + 12, 4};
    if (IS_IPV6(h)) return {h + 8, 16};
    return {};
}

PacketAddress ip_destination(const uint8_t* h) {
    if (IS_IPV4(h)) return {h + 16, 4};
    if (IS_IPV6(h)) return {h + 24, 16};
    return {};
}

bool is_endpoint(const ip_addr& e, PacketAddress a) {
    if (e.len != a.len) return false;
    if (a.len == 4) {
        uint32_t x, y;
        std::memcpy(&x, e.addr, 4);
        std::memcpy(&y, a.at, 4);
        return x == y;
    }
    return a.len == 0 || std::memcmp(e.addr, a.at, 16) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

int ArpSessionInit(CapEnv*, TcpSession* s, DSSL_Pkt* p) {
    ip_addr src{}, dst{};
    GET_ARP_IP_SRC_ST(p->arp_hdr, &src);
    GET_ARP_IP_DST_ST(p->arp_hdr, &dst);
    StreamInit(&s->client_stream, s, &src, 0);
    StreamInit(&s->server_stream, s, &dst, 0);
    return 0;
}

int IpSessionInit(CapEnv*, TcpSession* s, DSSL_Pkt* p) {
    ip_addr src{}, dst{};
    GET_IP_SRC_ST(p->ip_hdr, &src);
    GET_IP_DST_ST(p->ip_hdr, &dst);
    StreamInit(&s->client_stream, s, &src, 0);
    StreamInit(&s->server_stream, s, &dst, 0);
    return 0;
}

int UdpSessionInit(CapEnv*, TcpSession* s, DSSL_Pkt* p) {
    ip_addr src{}, dst{};
    GET_IP_SRC_ST(p->ip_hdr, &src);
    GET_IP_DST_ST(p->ip_hdr, &dst);
    StreamInit(&s->client_stream, s, &src, PKT_UDP_SPORT(p));
    StreamInit(&s->server_stream, s, &dst, PKT_UDP_DPORT(p));
    return 0;
}

int TcpSessionInit(CapEnv* env, TcpSession* s, DSSL_Pkt* p) {
    ip_addr src{}, dst{};
    GET_IP_SRC_ST(p->ip_hdr, &src);
    GET_IP_DST_ST(p->ip_hdr, &dst);
    uint16_t sport = PKT_TCP_SPORT(p), dport = PKT_TCP_DPORT(p);
    uint8_t flags = PKT_TCP_FLAGS(p) & kClassicFlags;
    int client_is_src = -1;  // -1: session given up or left as it is

    if (flags == DSSL_TCP_SYN) {
        client_is_src = 1;
    } else if (flags == (DSSL_TCP_SYN | DSSL_TCP_ACK)) {
        client_is_src = 0;
    } else {
        int k = CapEnvIsKnownTcpServerPacket(env, p);
        switch (s->type) {
            case SESSION_TYPE_SSL:
                s->type = SESSION_TYPE_NONE;
                return 0;
            case SESSION_TYPE_TCP:
                if (k == 1)
                    client_is_src = 1;
                else if (k == 2)
                    client_is_src = 0;
                else
                    s->type = SESSION_TYPE_NONE;
                break;
            case SESSION_TYPE_NONE:
                break;
            default:
                if (k == 1)
                    client_is_src = 1;
                else if (k == 2)
                    client_is_src = 0;
                else if ((flags & (DSSL_TCP_SYN | DSSL_TCP_ACK)) == (DSSL_TCP_SYN | DSSL_TCP_ACK))
                    client_is_src = 0;
                else if (flags & DSSL_TCP_SYN)
                    client_is_src = 1;
                else if (sport == 443 || sport == 80)
                    client_is_src = 0;
                else
                    client_is_src = 1;
                break;
        }
    }
    if (client_is_src < 0) return 0;
    if (client_is_src) {
        StreamInit(&s->client_stream, s, &src, sport);
        StreamInit(&s->server_stream, s, &dst, dport);
    } else {
        StreamInit(&s->client_stream, s, &dst, dport);
        StreamInit(&s->server_stream, s, &src, sport);
    }
    bool mid_stream = flags != DSSL_TCP_SYN && flags != (DSSL_TCP_SYN | DSSL_TCP_ACK);
    if (mid_stream && s->type != SESSION_TYPE_NONE && !(flags & DSSL_TCP_SYN)) {
        s->client_stream.state_flags |= STREAM_MID_START;
        s->server_stream.state_flags |= STREAM_MID_START;
    }
    return 0;
}

int SessionInit(CapEnv* env, TcpSession* s, DSSL_Pkt* p, int type) {
    std::memset(s, 0, sizeof(*s));
    s->last_activity = packet_second(p);
    if (type < 0 || type > SESSION_TYPE_ARP) return DSSL_E_INVALID_PARAMETER;
    s->type = type;
    s->env = env;
    if (p->ip_hdr) s->ip_protocol = GET_IP_PROTO(p->ip_hdr);
    int rc = 0;
    switch (type) {
        case SESSION_TYPE_ARP:
            rc = ArpSessionInit(env, s, p);
            break;
        case SESSION_TYPE_IP:
            rc = IpSessionInit(env, s, p);
            break;
        case SESSION_TYPE_UDP:
            rc = UdpSessionInit(env, s, p);
            break;
        default:
            rc = TcpSessionInit(env, s, p);
            break;
    }
    if (rc != 0) return rc;
    std::memcpy(s->vlan_ids, p->vlan_ids, sizeof(s->vlan_ids));
    SessionSelectHandler(s, p);
    return 0;
}

void SessionSelectHandler(TcpSession* s, const DSSL_Pkt* p) {
    switch (s->type) {
        case SESSION_TYPE_TCP:
        case SESSION_TYPE_UDP:
        case SESSION_TYPE_IP:
            s->handler = SessionDataHandler;
            break;
        case SESSION_TYPE_TCP_UNDECIDED:
            s->handler = SessionDetectSSLCallback;
            break;
        case SESSION_TYPE_ARP:
            s->handler = SessionArpHandler;
            break;
        case SESSION_TYPE_SSL: {
            // A session that fell back to plain TCP and is detected again keeps
            // its old decoder until here: a new hello starts a new one.
            if (s->ssl_session) {
                DSSL_SessionDeInit(s->ssl_session);
                std::free(s->ssl_session);
                s->ssl_session = nullptr;
            }
            DSSL_Session* ssl = nullptr;
            if (s->env && s->env->ssl_env && p && p->ip_hdr && p->tcp_hdr) {
                ip_addr src{}, dst{};
                GET_IP_SRC_ST(p->ip_hdr, &src);
                GET_IP_DST_ST(p->ip_hdr, &dst);
                ssl = DSSL_EnvCreateSession(s->env->ssl_env, &dst, PKT_TCP_DPORT(p), &src, PKT_TCP_SPORT(p));
            }
            if (ssl) {
                s->ssl_session = ssl;
                s->handler = SessionSSLHandler;
                DSSL_SessionSetCallback(ssl, s->data_callback, s->error_callback, s->user_data);
                DSSL_SessionSetEventCallback(ssl, s->event_callback);
            } else {
                s->type = SESSION_TYPE_NONE;
                s->handler = SessionIgnoreHandler;
            }
            break;
        }
        default:
            s->type = SESSION_TYPE_NONE;
            s->handler = SessionIgnoreHandler;
            break;
    }
}

void SessionFree(TcpSession* s) {
    if (s->ssl_session) {
        DSSL_SessionDeInit(s->ssl_session);
        std::free(s->ssl_session);
        s->ssl_session = nullptr;
    }
    StreamFreeData(&s->client_stream);
    StreamFreeData(&s->server_stream);
    s->type = SESSION_TYPE_NONE;
    s->handler = SessionIgnoreHandler;
    std::free(s);
}

// ---------------------------------------------------------------------------
// Settings

int IsNewTcpSessionPacket(const DSSL_Pkt* p) { return PKT_HAS_TCP_FLAG(p, DSSL_TCP_SYN) ? 1 : 0; }

void SessionSetCallback(TcpSession* s, DataCallbackProc data_callback, ErrorCallbackProc error_callback,
                        void* user_data) {
    s->data_callback = data_callback;
    s->error_callback = error_callback;
    s->user_data = user_data;
    if (s->ssl_session) DSSL_SessionSetCallback(s->ssl_session, data_callback, error_callback, user_data);
}

void SessionSetEventCallback(TcpSession* s, EventCallbackProc event_callback) {
    s->event_callback = event_callback;
    if (s->ssl_session) DSSL_SessionSetEventCallback(s->ssl_session, event_callback);
}

void SessionSetMissingPacketCallback(TcpSession* s, MissingPacketCallbackProc cb, int count, int timeout) {
    s->missing_packet_callback = cb;
    s->missing_packet_count = count;
    s->missing_packet_timeout = timeout;
}

void SessionSetPacketCallback(TcpSession* s, PacketCallbackProc cb) { s->packet_callback = cb; }
void SessionSetUserData(TcpSession* s, void* data) { s->user_data = data; }
void* SessionGetUserData(const TcpSession* s) { return s->user_data; }
void SessionUnsetData(TcpSession* s) { s->user_data = nullptr; }
void SessionSetCacheState(TcpSession* s, int state) { s->cache_state = state; }

void TouchSession(TcpSession* s, const DSSL_Pkt* p) { s->last_activity = packet_second(p); }

void SessionSetInvalid(TcpSession* s) {
    s->type = SESSION_TYPE_NONE;
    s->handler = SessionIgnoreHandler;
    StreamDiscardQueue(&s->client_stream);
    StreamDiscardQueue(&s->server_stream);
}

void SessionUpgradeToSSL(TcpSession* s) {
    s->type = SESSION_TYPE_TCP_UNDECIDED;
    s->handler = SessionDetectSSLCallback;
}

void SessionRequestSSLRedetection(TcpSession* s) { s->ssl_redetect = 1; }

void SessionDowngradeToTcp(TcpSession* s) {
    s->type = SESSION_TYPE_TCP;
    s->handler = SessionDataHandler;
}

int SessionIsSSLEstablished(const TcpSession* s) {
    // Both directions exactly at "handshake done": an alert (states 4 and 5)
    // is not an established session.
    return s->type == SESSION_TYPE_SSL && s->ssl_session &&
           dssl_session_get_stack_state(s->ssl_session, NM_DIR_CLIENT_TO_SERVER) ==
               SSL_STACK_STATE_HANDSHAKE_DONE &&
           dssl_session_get_stack_state(s->ssl_session, NM_DIR_SERVER_TO_CLIENT) ==
               SSL_STACK_STATE_HANDSHAKE_DONE;
}

const char* SessionToString(const TcpSession* s, char* buf) {
    char server[48], client[48];
    AddressToString(&s->server_stream.endpoint, s->server_stream.port, server);
    AddressToString(&s->client_stream.endpoint, s->client_stream.port, client);
    std::sprintf(buf, "%s<->%s", server, client);
    return buf;
}

// ---------------------------------------------------------------------------
// Direction

NM_PacketDir SessionGetPacketDirection(const TcpSession* s, const DSSL_Pkt* p) {
    bool udp_session = s->type == SESSION_TYPE_UDP, arp_session = s->type == SESSION_TYPE_ARP;
    if (udp_session != (p->udp_hdr != nullptr)) return NM_DIR_UNKNOWN;
    if (arp_session != (p->arp_hdr != nullptr)) return NM_DIR_UNKNOWN;
    if (!p->tcp_hdr && !p->udp_hdr && !p->arp_hdr) {
        if (s->type != SESSION_TYPE_IP || !p->ip_hdr || !(IS_IPV4(p->ip_hdr) || IS_IPV6(p->ip_hdr)))
            return NM_DIR_UNKNOWN;
    }
    if (s->type == SESSION_TYPE_IP && (p->tcp_hdr || p->udp_hdr)) return NM_DIR_UNKNOWN;

    // The addresses are compared where they lie in the header: this runs
    // several times for every packet.
    PacketAddress src, dst;
    if (p->arp_hdr) {
        src = {p->arp_hdr + 14, 4};
        dst = {p->arp_hdr + 24, 4};
    } else if (p->ip_hdr) {
        src = ip_source(p->ip_hdr);
        dst = ip_destination(p->ip_hdr);
    } else {
        return NM_DIR_UNKNOWN;
    }
    const TcpStream* c = &s->client_stream;
    const TcpStream* v = &s->server_stream;
    if (s->type == SESSION_TYPE_IP || s->type == SESSION_TYPE_ARP) {
        if (is_endpoint(c->endpoint, src) && is_endpoint(v->endpoint, dst)) return NM_DIR_CLIENT_TO_SERVER;
        if (is_endpoint(c->endpoint, dst) && is_endpoint(v->endpoint, src)) return NM_DIR_SERVER_TO_CLIENT;
        return NM_DIR_UNKNOWN;
    }
    uint16_t sport, dport;
    if (s->type == SESSION_TYPE_UDP) {
        sport = PKT_UDP_SPORT(p);
        dport = PKT_UDP_DPORT(p);
    } else {
        if (!p->tcp_hdr) return NM_DIR_UNKNOWN;
        sport = PKT_TCP_SPORT(p);
        dport = PKT_TCP_DPORT(p);
    }
    if (c->port == sport && v->port == dport && is_endpoint(c->endpoint, src) &&
        is_endpoint(v->endpoint, dst))
        return NM_DIR_CLIENT_TO_SERVER;
    if (c->port == dport && v->port == sport && is_endpoint(c->endpoint, dst) &&
        is_endpoint(v->endpoint, src))
        return NM_DIR_SERVER_TO_CLIENT;
    return NM_DIR_UNKNOWN;
}

// ---------------------------------------------------------------------------
// Handlers

int SessionIgnoreHandler(TcpStream*, DSSL_Pkt*) { return 0; }

int SessionDataHandler(TcpStream* stream, DSSL_Pkt* p) {
    TcpSession* s = stream->session;
    if (!s->data_callback) return 0;
    uint8_t* data;
    if (p->tcp_hdr)
        data = PKT_TCP_PAYLOAD(p);
    else if (p->udp_hdr)
        data = PKT_UDP_PAYLOAD(p);
    else
        data = PKT_IP_PAYLOAD(p);
    s->data_callback(StreamGetPacketDirection(stream), s->user_data, data, p->payload_length, p);
    return 0;
}

int SessionArpHandler(TcpStream* stream, DSSL_Pkt* p) {
    TcpSession* s = stream->session;
    if (s->data_callback) s->data_callback(StreamGetPacketDirection(stream), s->user_data, nullptr, 0, p);
    return 0;
}

int SessionSSLHandler(TcpStream* stream, DSSL_Pkt* p) {
    TcpSession* s = stream->session;
    if (!s->ssl_session) return DSSL_E_UNSPECIFIED_ERROR;
    NM_PacketDir dir = StreamGetPacketDirection(stream);
    dssl_session_set_current_packet(s->ssl_session, p);
    int r = DSSL_SessionProcessData(s->ssl_session, dir, PKT_TCP_PAYLOAD(p), p->payload_length);
    uint32_t flags = dssl_session_get_flags(s->ssl_session);
    // close_notify from both sides or a fatal alert ends the TLS layer, not
    // the connection: the session stays until the TCP close (or idles out),
    // so that the FIN and ACK packets after the alerts are still counted.
    const bool tls_ended =
        ((flags & SSF_CLOSE_NOTIFY_RECEIVED) && (flags & SSF_SERVER_CLOSE_NOTIFY_RECEIVED)) ||
        (flags & SSF_FATAL_ALERT_RECEIVED);
    if (s->env && s->env->ssl_pass_thru && ssl_handshake_unfinished(s) && !tls_ended &&
        (r == 0 || is_pass_thru_code(r)))
        SessionDataHandler(stream, p);
    return r;
}

int SessionDetectSSLCallback(TcpStream* stream, DSSL_Pkt* p) {
    TcpSession* s = stream->session;
    NM_PacketDir dir = SessionGetPacketDirection(s, p);
    if (dir == NM_DIR_UNKNOWN) return DSSL_E_INVALID_PARAMETER;
    uint16_t version = 0;
    if (p->tcp_hdr && ssl_detect_client_hello_version(PKT_TCP_PAYLOAD(p), p->payload_length, &version) == 0) {
        if (dir == NM_DIR_SERVER_TO_CLIENT) {
            exchange_streams(s);
            // The stream the packet travels on now is the client stream.
            stream = &s->client_stream;
        }
        s->type = SESSION_TYPE_SSL;
    } else {
        s->type = SESSION_TYPE_TCP;
    }
    SessionSelectHandler(s, p);
    return s->handler(stream, p);
}

// ---------------------------------------------------------------------------
// Packets of an existing session

void SessionProcessPacket(CapEnv* env, DSSL_Pkt* p, int* kept) {
    SessionProcessPacketInDirection(env, p, kept, NM_DIR_UNKNOWN);
}

void SessionProcessPacketInDirection(CapEnv*, DSSL_Pkt* p, int* kept, NM_PacketDir dir) {
    TcpSession* s = p->owner_session;
    if (!s) return;
    s->last_activity = packet_second(p);
    // The session lookup compared the addresses already: they say the same here.
    if (dir == NM_DIR_UNKNOWN) dir = SessionGetPacketDirection(s, p);
    if (session_given_up(s)) {
        count_given_up_packet(s, p, kept, dir);
        if (s->closing) SessionFlushPacketQueue(s);
        return;
    }

    TcpStream* stream = dir == NM_DIR_CLIENT_TO_SERVER   ? &s->client_stream
                        : dir == NM_DIR_SERVER_TO_CLIENT ? &s->server_stream
                                                         : nullptr;
    int r = 0;
    if (p->arp_hdr) {
        if (!stream) return;
        r = StreamConsumeARPPacket(stream, p);
    } else if (p->tcp_hdr) {
        if (!stream) return;
        int progress = 0;
        r = StreamProcessPacket(stream, p, &progress, kept);
        while (r == 0) {
            stream = StreamGetPeer(stream);
            progress = 0;
            r = StreamPollPackets(stream, &progress, 1);
            if (s->ssl_redetect) {
                s->ssl_redetect = 0;
                SessionUpgradeToSSL(s);
            }
            if (!progress) break;
        }
    } else if (p->udp_hdr) {
        if (!stream) return;
        r = StreamConsumeUDPPacket(stream, p);
    } else {
        if (!stream) return;
        r = StreamConsumeIPPacket(stream, p);
    }

    if (r != 0) {
        if (s->type != SESSION_TYPE_NONE && s->error_callback) s->error_callback(s->user_data, r);
        if (s->env && s->env->ssl_pass_thru && s->type == SESSION_TYPE_SSL && s->ssl_session &&
            ssl_handshake_unfinished(s) && is_pass_thru_code(r)) {
            SessionDowngradeToTcp(s);
        } else {
            give_up(s);
        }
    }
    if (s->closing) SessionFlushPacketQueue(s);
}

// ---------------------------------------------------------------------------
// End of a session

void SessionFlushPacketQueue(TcpSession* s) {
    TcpStream* c = &s->client_stream;
    TcpStream* v = &s->server_stream;
    if (s->type == SESSION_TYPE_NONE || !s->missing_packet_callback) {
        StreamDiscardQueue(c);
        StreamDiscardQueue(v);
        return;
    }
    if (!c->queue_head && !v->queue_head) return;
    TcpStream* cur = c;
    if (!c->queue_head) {
        cur = v;
    } else if (c->queue_head && v->queue_head) {
        bool both_in_seq =
            PKT_TCP_SEQ(c->queue_head) == c->next_seq && PKT_TCP_SEQ(v->queue_head) == v->next_seq;
        // Both next in sequence: the head captured first goes first, so the
        // layer above still sees the two directions in the order they happened.
        if (both_in_seq && PktCompareTimes(v->queue_head, c->queue_head) < 0) cur = v;
    }

    while ((c->queue_head && c->next_seq != 0) || (v->queue_head && v->next_seq != 0)) {
        int progress = 0;
        if (cur->queue_head) {
            DSSL_Pkt* head = cur->queue_head;
            uint32_t seq = PKT_TCP_SEQ(head);
            if (dssl_seq_gt(seq, cur->next_seq)) {
                if (s->type == SESSION_TYPE_SSL) {
                    give_up(s);
                    break;
                }
                if (!s->missing_packet_callback(StreamGetPacketDirection(cur), s->user_data, seq,
                                                seq - cur->next_seq))
                    break;
            }
            int r = StreamConsumeHead(cur, &progress);
            if (r != 0) break;
            progress = 0;
            r = StreamPollPackets(cur, &progress, 0);
            if (r != 0) break;
            if (progress) {
                TcpStream* t = StreamGetPeer(cur);
                for (;;) {
                    progress = 0;
                    r = StreamPollPackets(t, &progress, 0);
                    if (r != 0 || !progress) break;
                    t = StreamGetPeer(t);
                }
                if (r != 0) break;
            }
        }
        cur = StreamGetPeer(cur);
    }
    StreamDiscardQueue(c);
    StreamDiscardQueue(v);
}

static int resolve_gaps(TcpStream* stream) {
    int progress = 0;
    int r = StreamHandleMissingPacket(stream, &progress);
    if (r != 0) return r;
    TcpStream* t = stream;
    for (;;) {
        progress = 0;
        r = StreamPollPackets(t, &progress, 1);
        if (r != 0 || !progress) break;
        t = StreamGetPeer(t);
    }
    return r;
}

int SessionCleanMissingPackets(TcpSession* s, int64_t now) {
    // A given-up session holds no packets; it stays, still counting, until
    // it closes or idles out. One that never had its ends set up counts
    // nothing and goes now.
    if (session_given_up(s)) return s->client_stream.endpoint.len ? 0 : DSSL_E_UNSPECIFIED_ERROR;
    int r = 0;
    if (StreamHasMissingPacket(&s->client_stream, now)) r = resolve_gaps(&s->client_stream);
    if (StreamHasMissingPacket(&s->server_stream, now)) return resolve_gaps(&s->server_stream);
    return r;
}
