// TCP stream reassembly. Sequence and acknowledgement numbers are compared
// with serial-number arithmetic (dssl_seq_*), so a connection whose sequence
// space crosses 2^32 reassembles like any other.
#include "dssl/capenv.h"

#include <cstdlib>
#include <ctime>

namespace {

constexpr int kMaxQueueLength = 1023;

CapEnv* env_of(const TcpStream* st) { return st->session ? st->session->env : nullptr; }

SessionTable* table_of(const TcpStream* st) {
    CapEnv* env = env_of(st);
    return env ? env->session_table : nullptr;
}

bool has_flag(const DSSL_Pkt* p, uint8_t f) { return PKT_HAS_TCP_FLAG(p, f); }

bool time_set(const struct timeval& t) { return t.tv_sec != 0 || t.tv_usec != 0; }

// Whether the stream's sequence tracking has started, i.e. next_seq means
// something. 0 cannot tell that by itself once numbers may wrap.
bool seq_known(const TcpStream* st) {
    return (st->state_flags & STREAM_SYN_SEEN) || st->initial_seq != 0 || st->next_seq != 0;
}

void unlink_held(SessionTable* tbl, DSSL_Pkt* p) {
    if (p->held_prev)
        p->held_prev->held_next = p->held_next;
    else
        tbl->held_oldest = p->held_next;
    if (p->held_next)
        p->held_next->held_prev = p->held_prev;
    else
        tbl->held_newest = p->held_prev;
    p->held_next = p->held_prev = nullptr;
}

// Takes p out of its stream's queue, wherever it lies there.
void unlink_queued(TcpStream* st, DSSL_Pkt* p) {
    if (p->queue_prev)
        p->queue_prev->queue_next = p->queue_next;
    else
        st->queue_head = p->queue_next;
    if (p->queue_next)
        p->queue_next->queue_prev = p->queue_prev;
    else
        st->queue_tail = p->queue_prev;
    p->queue_next = p->queue_prev = nullptr;
    --st->queue_length;
    if (SessionTable* tbl = table_of(st)) {
        --tbl->queued_packets;
        tbl->queued_bytes -= PktBlockSize(p);
        unlink_held(tbl, p);
    }
}

DSSL_Pkt* pop_head(TcpStream* st) {
    DSSL_Pkt* h = st->queue_head;
    if (!h) return nullptr;
    unlink_queued(st, h);
    return h;
}

void account_queued(TcpStream* st, DSSL_Pkt* p) {
    ++st->queue_length;
    if (SessionTable* tbl = table_of(st)) {
        ++tbl->queued_packets;
        tbl->queued_bytes += PktBlockSize(p);
        p->owner_session = st->session;
        p->held_next = nullptr;
        p->held_prev = tbl->held_newest;
        if (tbl->held_newest)
            tbl->held_newest->held_next = p;
        else
            tbl->held_oldest = p;
        tbl->held_newest = p;
    }
}

TcpStream* holding_stream(DSSL_Pkt* p) {
    TcpSession* s = p->owner_session;
    if (!s) return nullptr;
    switch (SessionGetPacketDirection(s, p)) {
        case NM_DIR_CLIENT_TO_SERVER:
            return &s->client_stream;
        case NM_DIR_SERVER_TO_CLIENT:
            return &s->server_stream;
        default:
            return nullptr;
    }
}

// Releases the oldest held segments, of any session, until `incoming` more
// bytes fit the table's byte bound; false when they cannot fit even with
// nothing held. A released segment is counted as captured but never
// delivered: its stream meets a gap where it lay, and a retransmission can
// still fill it.
bool make_room(SessionTable* tbl, uint64_t incoming) {
    if (tbl->max_queued_bytes == 0) return true;
    if (incoming > tbl->max_queued_bytes) return false;
    CapEnv* env = tbl->env;
    while (tbl->queued_bytes + incoming > tbl->max_queued_bytes && tbl->held_oldest) {
        DSSL_Pkt* oldest = tbl->held_oldest;
        TcpStream* owner = holding_stream(oldest);
        if (!owner) {
            // Not in any queue we can name: stop rather than free what a
            // stream still links.
            return false;
        }
        unlink_queued(owner, oldest);
        ++tbl->reassembly_released_segments;
        StreamCountAndReportPacket(owner, oldest);
        PktFree(oldest, env ? env : env_of(owner));
    }
    return tbl->queued_bytes + incoming <= tbl->max_queued_bytes;
}

// Reports whether the connection has ended with this packet.
// A packet reaches the stream of its direction only (queued ones stay in
// it, also when the streams trade places), so the stream names it.
bool update_tcp_state(TcpStream* st, const DSSL_Pkt* p) {
    TcpSession* s = st->session;
    NM_PacketDir d = StreamGetPacketDirection(st);
    if (d == NM_DIR_UNKNOWN) return true;
    TcpStream* own = d == NM_DIR_CLIENT_TO_SERVER ? &s->client_stream : &s->server_stream;
    TcpStream* other = d == NM_DIR_CLIENT_TO_SERVER ? &s->server_stream : &s->client_stream;
    if (has_flag(p, DSSL_TCP_RST)) {
        own->state_flags |= STREAM_RST_SEEN;
        return true;
    }
    if (has_flag(p, DSSL_TCP_SYN)) own->state_flags |= STREAM_SYN_SEEN;
    if (has_flag(p, DSSL_TCP_FIN)) {
        own->state_flags |= STREAM_FIN_SEEN;
        if (other->state_flags & STREAM_FIN_SEEN) return IsPacketAcknowledged(own, p) != 0;
        return false;
    }
    if (own->state_flags & STREAM_FIN_SEEN) return (other->state_flags & STREAM_FIN_SEEN) != 0;
    return false;
}

bool can_consume(TcpStream* st, DSSL_Pkt* p) {
    TcpStream* o = StreamGetPeer(st);
    if (!o || !(o->state_flags & (STREAM_SYN_SEEN | STREAM_MID_START))) return false;
    uint32_t seq = PKT_TCP_SEQ(p);
    if (p->payload_length == 0 && seq == st->next_seq - 1 && has_flag(p, DSSL_TCP_ACK)) {
        p->pkt_flags |= PKT_FLAG_KEEP_ALIVE;
    } else if (seq != st->next_seq) {
        return false;
    }
    if (!IsPacketAcknowledged(st, p)) return false;
    // Data may go only once what it acknowledges has been delivered: a
    // response never overtakes its request.
    if (p->payload_length && has_flag(p, DSSL_TCP_ACK))
        return seq_known(o) && dssl_seq_geq(o->next_seq, PKT_TCP_ACK(p));
    return true;
}

int consume_packet(TcpStream* st, DSSL_Pkt* p, int* progress) {
    TcpSession* s = st->session;
    StreamCountPacket(st, p);
    if (update_tcp_state(st, p)) s->closing = 1;
    if (p->payload_length && !time_set(p->acked_at)) FindPacketAckTime(st, p);
    st->next_seq = PktNextTcpSeqExpected(p);
    s->last_packet_time = p->capture_time;
    if (progress) *progress = 1;

    if (has_flag(p, DSSL_TCP_ACK)) {
        uint32_t a = PKT_TCP_ACK(p);
        if (!(st->state_flags & STREAM_ACK_SEEN) || dssl_seq_gt(a, st->highest_ack)) {
            st->highest_ack = a;
            st->state_flags |= STREAM_ACK_SEEN;
            st->recent_acks[st->recent_ack_slot].ack = a;
            st->recent_acks[st->recent_ack_slot].time = p->capture_time;
            st->recent_ack_slot = st->recent_ack_slot ? 0 : 1;
            TcpStream* o = StreamGetPeer(st);
            if ((o->state_flags & STREAM_SYN_SEEN) && a == o->initial_seq + 1)
                o->syn_acked_time = p->capture_time;
            for (DSSL_Pkt* q = o->queue_head; q; q = q->queue_next) {
                uint32_t end = PktNextTcpSeqExpected(q);
                if (!dssl_seq_geq(a, end)) break;
                if (!time_set(q->acked_at)) q->acked_at = p->capture_time;
                if (end == a) q->pkt_flags |= PKT_FLAG_ACKED_EXACTLY;
            }
        }
    }
    if (s->packet_callback) s->packet_callback(s->user_data, StreamGetPacketDirection(st), p);
    if (p->payload_length) return s->handler(st, p);
    return 0;
}

// First packet of the stream's queue that acknowledges at least `end`, and
// its position (0 = head).
DSSL_Pkt* find_acking_packet(const TcpStream* st, uint32_t end, int* pos) {
    int i = 0;
    for (DSSL_Pkt* q = st->queue_head; q; q = q->queue_next, ++i) {
        if (has_flag(q, DSSL_TCP_ACK) && dssl_seq_geq(PKT_TCP_ACK(q), end)) {
            *pos = i;
            return q;
        }
    }
    return nullptr;
}

void link_after(TcpStream* st, DSSL_Pkt* q, DSSL_Pkt* p) {
    p->queue_prev = q;
    p->queue_next = q->queue_next;
    if (q->queue_next)
        q->queue_next->queue_prev = p;
    else
        st->queue_tail = p;
    q->queue_next = p;
}

void link_before(TcpStream* st, DSSL_Pkt* q, DSSL_Pkt* p) {
    p->queue_next = q;
    p->queue_prev = q->queue_prev;
    if (q->queue_prev)
        q->queue_prev->queue_next = p;
    else
        st->queue_head = p;
    q->queue_prev = p;
}

// The record that goes into the queue: the packet itself when the
// environment owns its packets, a copy otherwise.
DSSL_Pkt* materialise(TcpStream* st, DSSL_Pkt* p, int* kept) {
    CapEnv* env = env_of(st);
    if (env && env->own_packets) {
        if (kept) *kept = 1;
        PktKeepFrame(p);
        return p;
    }
    return PktClone(p, env);
}

enum class Slot { Drop, Duplicate, Head, After, Before };

int queue_packet(TcpStream* st, DSSL_Pkt* p, int* kept) {
    uint32_t seq = PKT_TCP_SEQ(p);
    Slot slot = Slot::After;
    DSSL_Pkt* where = st->queue_tail;
    if (!st->queue_head) {
        slot = Slot::Head;
    } else if (seq == PktNextTcpSeqExpected(st->queue_tail)) {
        slot = Slot::After;
    } else {
        for (DSSL_Pkt* q = st->queue_head; q; q = q->queue_next) {
            uint32_t qseq = PKT_TCP_SEQ(q);
            if (qseq == seq) {
                if (q->payload_length) {
                    slot = Slot::Duplicate;
                } else {
                    slot = Slot::After;
                    where = q;
                }
                break;
            }
            if (dssl_seq_gt(qseq, seq)) {
                DSSL_Pkt* pred = q->queue_prev;
                if (pred && dssl_seq_gt(PktNextTcpSeqExpected(pred), seq)) {
                    slot = Slot::Drop;
                } else {
                    slot = Slot::Before;
                    where = q;
                }
                break;
            }
        }
    }
    if (slot == Slot::After && where->queue_next &&
        dssl_seq_gt(PktNextTcpSeqExpected(p), PKT_TCP_SEQ(where->queue_next)))
        slot = Slot::Drop;

    // A packet not queued is never consumed: it counts here, as every packet
    // of the connection does once.
    switch (slot) {
        case Slot::Duplicate:
            ++st->retransmission_count;
            StreamCountAndReportPacket(st, p);
            return 0;
        case Slot::Drop:
            StreamCountAndReportPacket(st, p);
            return 0;
        default:
            break;
    }
    DSSL_Pkt* item = materialise(st, p, kept);
    if (!item) return DSSL_E_OUT_OF_MEMORY;
    item->queue_next = item->queue_prev = nullptr;
    if (slot == Slot::Head) {
        st->queue_head = st->queue_tail = item;
    } else if (slot == Slot::Before) {
        link_before(st, where, item);
    } else {
        link_after(st, where, item);
    }
    account_queued(st, item);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

void StreamInit(TcpStream* st, TcpSession* s, const ip_addr* addr, uint16_t port) {
    std::memset(st, 0, sizeof(*st));
    st->endpoint = *addr;
    st->port = port;
    st->session = s;
}

void StreamFreeData(TcpStream* st) {
    CapEnv* env = env_of(st);
    while (DSSL_Pkt* p = pop_head(st)) PktFree(p, env);
    st->next_seq = 0;
}

// A packet that is counted without being consumed (retransmitted, stale,
// dropped): the layer above sees it as it sees every other one.
void StreamCountAndReportPacket(TcpStream* st, const DSSL_Pkt* p) {
    StreamCountPacket(st, p);
    TcpSession* s = st->session;
    if (s && s->packet_callback) s->packet_callback(s->user_data, StreamGetPacketDirection(st), p);
}

void StreamCountPacket(TcpStream* st, const DSSL_Pkt* p) {
    ++st->packet_count;
    if (p->tcp_hdr) {
        if (p->payload_length)
            ++st->data_packet_count;
        else if (has_flag(p, DSSL_TCP_ACK))
            ++st->empty_ack_count;
    }
    st->byte_count += p->captured_length;
}

int IsPacketAcknowledged(const TcpStream* st, const DSSL_Pkt* p) {
    const TcpStream* o = StreamGetPeer(st);
    if (!o) return 0;
    uint32_t e = PktNextTcpSeqExpected(p);
    if ((o->state_flags & STREAM_ACK_SEEN) && dssl_seq_leq(e, o->highest_ack)) return 1;
    const DSSL_Pkt* h = o->queue_head;
    if (h && has_flag(h, DSSL_TCP_ACK) && dssl_seq_geq(PKT_TCP_ACK(h), e) && PktCompareTimes(p, h) <= 0)
        return 1;
    return 0;
}

int FindPacketAckTime(const TcpStream* st, DSSL_Pkt* p) {
    const TcpStream* o = StreamGetPeer(st);
    if (!o || !(o->state_flags & STREAM_SYN_SEEN) || !p->payload_length || time_set(p->acked_at)) return 0;
    uint32_t e = PktNextTcpSeqExpected(p);
    const TcpStreamAck& older = o->recent_acks[o->recent_ack_slot];
    const TcpStreamAck& newer = o->recent_acks[o->recent_ack_slot ? 0 : 1];
    if (time_set(older.time) && dssl_seq_leq(e, older.ack)) {
        p->acked_at = older.time;
        return 1;
    }
    if (time_set(newer.time) && dssl_seq_leq(e, newer.ack)) {
        p->acked_at = newer.time;
        return 1;
    }
    for (const DSSL_Pkt* q = o->queue_head; q; q = q->queue_next) {
        if (has_flag(q, DSSL_TCP_ACK) && dssl_seq_geq(PKT_TCP_ACK(q), e)) {
            p->acked_at = q->capture_time;
            return 1;
        }
    }
    return 0;
}

int StreamConsumeHead(TcpStream* st, int* progress) {
    DSSL_Pkt* h = pop_head(st);
    if (!h) return 0;
    CapEnv* env = env_of(st);
    int r = consume_packet(st, h, progress);
    PktFree(h, env);
    return r;
}

int StreamConsumeHeadOverlap(TcpStream* st, int* progress, int len) {
    if (len > 65535) return DSSL_E_INVALID_PARAMETER;
    DSSL_Pkt* h = pop_head(st);
    if (!h) return 0;
    CapEnv* env = env_of(st);
    DSSL_Pkt* chunk = nullptr;
    int r = PktCloneChunk(h, len, &chunk, env);
    PktFree(h, env);
    if (r != 0) return r;
    r = consume_packet(st, chunk, progress);
    PktFree(chunk, env);
    return r;
}

void StreamDiscardQueue(TcpStream* st) {
    CapEnv* env = env_of(st);
    TcpSession* s = st->session;
    while (DSSL_Pkt* p = pop_head(st)) {
        // Undelivered, but captured: the flow still counts it.
        StreamCountPacket(st, p);
        if (s && s->packet_callback) s->packet_callback(s->user_data, StreamGetPacketDirection(st), p);
        PktFree(p, env);
    }
}

int StreamHasMissingPacket(const TcpStream* st, int64_t now) {
    const TcpSession* s = st->session;
    const DSSL_Pkt* h = st->queue_head;
    if (!s || !s->missing_packet_callback || !h || PKT_TCP_SEQ(h) == st->next_seq) return 0;
    const TcpStream* o = StreamGetPeer(st);
    if (s->missing_packet_count != 0 &&
        st->queue_length + (o ? o->queue_length : 0) >= s->missing_packet_count)
        return 1;
    if (s->missing_packet_timeout != 0 &&
        now - static_cast<int64_t>(h->capture_time.tv_sec) > s->missing_packet_timeout)
        return 1;
    return 0;
}

int StreamHandleMissingPacket(TcpStream* st, int* progress) {
    TcpSession* s = st->session;
    if (s->type == SESSION_TYPE_SSL) return DSSL_E_SSL_CANNOT_RECOVER_MISSING_PACKET;
    if (s->type == SESSION_TYPE_TCP_UNDECIDED) SessionDowngradeToTcp(s);
    if (s->type != SESSION_TYPE_TCP) return 0;
    DSSL_Pkt* h = st->queue_head;
    if (!h) return 0;
    uint32_t seq = PKT_TCP_SEQ(h);
    if (dssl_seq_gt(seq, st->next_seq)) {
        uint32_t gap = seq - st->next_seq;
        if (s->missing_packet_callback &&
            s->missing_packet_callback(StreamGetPacketDirection(st), s->user_data, seq, gap))
            return StreamConsumeHead(st, progress);
        return DSSL_E_TCP_MISSING_PACKET_DETECTED;
    }
    if (dssl_seq_leq(PktNextTcpSeqExpected(h), st->next_seq)) {
        DSSL_Pkt* stale = pop_head(st);
        StreamCountAndReportPacket(st, stale);
        PktFree(stale, env_of(st));
        return 0;
    }
    int fresh = static_cast<int>(h->payload_length) - static_cast<int>(st->next_seq - seq);
    if (fresh > 0) return StreamConsumeHeadOverlap(st, progress, fresh);
    return 0;
}

int StreamPollPackets(TcpStream* st, int* progress, int resolve) {
    TcpSession* s = st->session;
    int r = 0;
    bool delivered = false;
    while (st->queue_head && can_consume(st, st->queue_head) && !s->ssl_redetect) {
        int dummy = 0;
        r = StreamConsumeHead(st, &dummy);
        delivered = true;
        if (r != 0) break;
    }
    if (progress) *progress = delivered ? 1 : 0;
    if (delivered || r != 0) return r;
    if (!resolve) return 0;

    // Deadlock: both heads are next in sequence and each waits for the
    // other's acknowledgement, which sits queued behind the other head.
    TcpStream* o = StreamGetPeer(st);
    if (!o || !st->queue_head || !o->queue_head) return 0;
    DSSL_Pkt* sh = st->queue_head;
    DSSL_Pkt* oh = o->queue_head;
    if (PKT_TCP_SEQ(sh) != st->next_seq || PKT_TCP_SEQ(oh) != o->next_seq) return 0;
    if (can_consume(st, sh) || can_consume(o, oh)) return 0;
    int b = 0, d = 0;
    DSSL_Pkt* pa = find_acking_packet(o, PktNextTcpSeqExpected(sh), &b);
    DSSL_Pkt* sa = find_acking_packet(st, PktNextTcpSeqExpected(oh), &d);
    if (!pa || !sa) return 0;
    if (b == 0 && PktCompareTimes(sh, oh) <= 0) return 0;
    if (d == 0 && PktCompareTimes(oh, sh) <= 0) return 0;
    if (PktCompareTimes(pa, sa) > 0) return 0;
    r = StreamConsumeHead(st, progress);
    if (progress) *progress = 1;
    return r;
}

int StreamProcessPacket(TcpStream* st, DSSL_Pkt* p, int* progress, int* kept) {
    TcpSession* s = st->session;
    TcpStream* o = StreamGetPeer(st);
    uint32_t seq = PKT_TCP_SEQ(p);

    if (st->state_flags & STREAM_MID_START) {
        if (st->initial_seq == 0) {
            st->first_packet_time = p->capture_time;
            st->next_seq = st->initial_seq = seq;
        }
    } else if (has_flag(p, DSSL_TCP_SYN)) {
        if ((st->state_flags & STREAM_SYN_SEEN) && seq == st->initial_seq && seq_known(st) &&
            dssl_seq_gt(st->next_seq, seq + 1)) {
            // A SYN captured after data of its direction was delivered (the
            // ISN was inferred from the peer's ACK): it counts, but must not
            // take the stream back to its start.
            StreamCountAndReportPacket(st, p);
            return 0;
        }
        st->initial_seq = seq;
        st->first_packet_time = p->capture_time;
        if (has_flag(p, DSSL_TCP_ACK) && o && o->initial_seq == 0 && !(o->state_flags & STREAM_SYN_SEEN)) {
            // The client's SYN was missed: its stream starts where the
            // SYN+ACK says.
            o->state_flags |= STREAM_SYN_SEEN;
            o->next_seq = PKT_TCP_ACK(p);
            o->initial_seq = o->next_seq - 1;
        }
        return consume_packet(st, p, progress);
    }
    // Also a mid-start stream whose first sequence number was 0. The peer's
    // ACK names ISN + 1: the ISN is one less, as its SYN will say when it is
    // captured late, so that the SYN is known as this session's.
    if (st->initial_seq == 0 && !(st->state_flags & STREAM_SYN_SEEN) && o &&
        (o->state_flags & STREAM_SYN_SEEN) && o->queue_head) {
        st->state_flags |= STREAM_SYN_SEEN;
        st->next_seq = PKT_TCP_ACK(o->queue_head);
        st->initial_seq = st->next_seq - 1;
    }

    if (s->type == SESSION_TYPE_NONE) {
        if (update_tcp_state(st, p)) s->closing = 1;
        StreamCountPacket(st, p);
        // A session given up on still reports its packets, or the flow's
        // byte counts would stop where decoding stopped.
        if (s->packet_callback) s->packet_callback(s->user_data, StreamGetPacketDirection(st), p);
        return 0;
    }

    if (has_flag(p, DSSL_TCP_RST) && has_flag(p, DSSL_TCP_ACK) && o && !seq_known(st) && !st->queue_head &&
        (o->state_flags & STREAM_SYN_SEEN) && PKT_TCP_ACK(p) == o->initial_seq + 1) {
        // The peer refuses the SYN: its RST's sequence number (usually 0) is
        // all its stream will ever have, and nothing acknowledges it, so it
        // goes straight through and ends the connection.
        st->next_seq = st->initial_seq = seq;
        st->first_packet_time = p->capture_time;
        return consume_packet(st, p, progress);
    }

    if (can_consume(st, p)) {
        int r = consume_packet(st, p, progress);
        if (r != 0) return r;
        return StreamPollPackets(st, progress, 1);
    }

    CapEnv* env = env_of(st);
    if (!s || !env) return DSSL_E_INVALID_PARAMETER;
    if (st->queue_length + 1 > kMaxQueueLength) return DSSL_E_TCP_REASSEMBLY_QUEUE_FULL;
    SessionTable* tbl = env->session_table;
    if (tbl && tbl->max_queued_packets > 0 && tbl->queued_packets >= tbl->max_queued_packets) {
        ++tbl->reassembly_limit_drops;
        return DSSL_E_TCP_GLOBAL_REASSEMBLY_QUEUE_LIMIT;
    }

    if (dssl_seq_lt(seq, st->next_seq)) {
        ++st->retransmission_count;
        StreamCountAndReportPacket(st, p);
    } else {
        if (tbl && !make_room(tbl, PktBlockSize(p))) {
            ++tbl->reassembly_limit_drops;
            return DSSL_E_TCP_GLOBAL_REASSEMBLY_QUEUE_LIMIT;
        }
        if (seq == st->next_seq && has_flag(p, DSSL_TCP_ACK)) {
            uint32_t a = PKT_TCP_ACK(p);
            if (!(st->state_flags & STREAM_ACK_SEEN) || dssl_seq_gt(a, st->highest_ack)) {
                st->highest_ack = a;
                st->state_flags |= STREAM_ACK_SEEN;
            }
        }
        int r = queue_packet(st, p, kept);
        if (r != 0) return r;
    }

    int64_t now = p->capture_time.tv_sec ? static_cast<int64_t>(p->capture_time.tv_sec) : time(nullptr);
    if (StreamHasMissingPacket(st, now)) {
        int r = StreamHandleMissingPacket(st, progress);
        if (r != 0) return r;
    }
    return StreamPollPackets(st, progress, 1);
}

// ---------------------------------------------------------------------------
// UDP, IP and ARP sessions only count and forward.

static int consume_datagram(TcpStream* st, DSSL_Pkt* p, bool always_handle) {
    TcpSession* s = st->session;
    StreamCountPacket(st, p);
    if (s->packet_callback) s->packet_callback(s->user_data, StreamGetPacketDirection(st), p);
    if (p->payload_length || always_handle) return s->handler(st, p);
    return 0;
}

int StreamConsumeUDPPacket(TcpStream* st, DSSL_Pkt* p) { return consume_datagram(st, p, false); }
int StreamConsumeIPPacket(TcpStream* st, DSSL_Pkt* p) { return consume_datagram(st, p, false); }
int StreamConsumeARPPacket(TcpStream* st, DSSL_Pkt* p) { return consume_datagram(st, p, true); }
