#include "replay.hpp"

#include "feed.hpp"

#include <dssl/DsslPktBuilder.hpp>

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstdio>

#include <memory>
#include <stdexcept>

namespace dssltest {
namespace {

struct Context {
    ReplayResult* result;
    const ReplayOptions* options;
    std::vector<std::unique_ptr<size_t>> indexes;  // user data of each session
};

ReplaySession& sessionOf(Context* ctx, void* user) {
    return ctx->result->sessions[*static_cast<size_t*>(user)];
}

Context* g_ctx = nullptr;  // replays run one at a time on one thread

void onData(NM_PacketDir dir, void* user, u_char* data, uint32_t len, DSSL_Pkt*) {
    if (dir == NM_DIR_UNKNOWN) return;
    ReplayDir& d = sessionOf(g_ctx, user).dir[dir - 1];
    if (data) d.payload.append(reinterpret_cast<const char*>(data), len);
}

void onError(void* user, int code) { sessionOf(g_ctx, user).errors.push_back(code); }

int onMissing(NM_PacketDir dir, void* user, uint32_t seq, uint32_t len) {
    if (dir != NM_DIR_UNKNOWN) sessionOf(g_ctx, user).dir[dir - 1].gaps.emplace_back(seq, len);
    return g_ctx->options->skip_gaps ? 1 : 0;
}

void onPacket(void* user, NM_PacketDir dir, const DSSL_Pkt* pkt) {
    if (dir == NM_DIR_UNKNOWN) return;
    ReplayDir& d = sessionOf(g_ctx, user).dir[dir - 1];
    d.wire_bytes += pkt->wire_length;
    ++d.callback_packets;
}

void copyCounters(ReplayDir& d, const TcpStream& st) {
    d.packets = st.packet_count;
    d.data_packets = st.data_packet_count;
    d.empty_acks = st.empty_ack_count;
    d.retransmissions = st.retransmission_count;
    d.bytes = st.byte_count;
}

void onSession(CapEnv* env, TcpSession* s, char event) {
    Context* ctx = static_cast<Context*>(CapEnvGetUserData(env));
    if (event == SESSION_EVENT_TABLE_FULL) {
        ++ctx->result->table_full;
        return;
    }
    if (event == SESSION_EVENT_NEW) {
        auto idx = std::make_unique<size_t>(ctx->result->sessions.size());
        ctx->result->sessions.emplace_back();
        SessionSetCallback(s, onData, onError, idx.get());
        SessionSetMissingPacketCallback(s, onMissing, ctx->options->missing_packet_count,
                                        ctx->options->missing_packet_timeout);
        SessionSetPacketCallback(s, onPacket);
        ctx->indexes.push_back(std::move(idx));
        return;
    }
    if (event == SESSION_EVENT_CLOSED && SessionGetUserData(s)) {
        ReplaySession& r = sessionOf(ctx, SessionGetUserData(s));
        r.type = s->type;
        r.client = s->client_stream.endpoint;
        r.server = s->server_stream.endpoint;
        r.client_port = s->client_stream.port;
        r.server_port = s->server_stream.port;
        r.ip_protocol = s->ip_protocol;
        std::copy(s->vlan_ids, s->vlan_ids + DSSL_VLAN_SLOTS, r.vlan_ids);
        copyCounters(r.dir[0], s->client_stream);
        copyCounters(r.dir[1], s->server_stream);
        r.closed = true;
        SessionUnsetData(s);
    }
}

}  // namespace

ReplayResult replayPcap(const std::string& path, const ReplayOptions& options) {
    const PcapHandle capture = openCapture(path);
    pcap_t* pcap = capture.get();
    ReplayResult result;
    Context ctx{&result, &options, {}};
    g_ctx = &ctx;

    CapEnv* env = createReplayEnv(options.ssl_keys);
    CapEnvSetOwnPackets(env, options.own_packets);
    CapEnvSetSslPassThru(env, options.ssl_pass_thru ? 1 : 0);
    CapEnvSetMaxSessionCount(env, options.max_sessions);
    CapEnvSetSessionCallback(env, onSession, &ctx);

    DsslPktBuilder builder;
    setVxlanPorts(builder, options.vxlan_ports);
    int link = pcap_datalink(pcap);
    pcap_pkthdr* hdr;
    const u_char* bytes;
    int got;
    while ((got = pcap_next_ex(pcap, &hdr, &bytes)) == 1) {
        ++result.frames;
        // The builder may rewrite the frame (munging) and owned packets are
        // freed by the environment: hand it a heap copy in that case.
        DSSL_Pkt stack_pkt{};
        DSSL_Pkt* pkt = &stack_pkt;
        std::vector<u_char> frame(bytes, bytes + hdr->caplen);
        u_char* data = frame.data();
        if (options.own_packets) {
            pkt = static_cast<DSSL_Pkt*>(std::calloc(1, sizeof(DSSL_Pkt) + hdr->caplen));
            data = reinterpret_cast<u_char*>(pkt + 1);
            std::memcpy(data, bytes, hdr->caplen);
        }
        pkt->capture_time = hdr->ts;
        pkt->wire_length = hdr->len;
        if (!builder.decodeEthPacket(pkt, static_cast<uint8_t>(link), data, hdr->caplen)) {
            if (options.own_packets) std::free(pkt);
            continue;
        }
        ++result.decoded;
        int64_t now = hdr->ts.tv_sec;
        CapEnvProcessPacket(env, pkt);
        if (options.run_cleanup && now >= env->session_table->next_cleanup_time &&
            env->session_table->next_cleanup_time != 0)
            SessionTableCleanup(env->session_table, now);
    }
    CapEnvDestroy(env);
    g_ctx = nullptr;
    // A truncated or damaged file ends the loop with -1: that is a read
    // error, not the end of the capture.
    if (got == PCAP_ERROR) throw std::runtime_error("cannot read " + path + ": " + pcap_geterr(pcap));
    return result;
}

std::string addressString(const ip_addr& a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.len == 4) inet_ntop(AF_INET, a.addr, buf, sizeof(buf));
    if (a.len == 16) inet_ntop(AF_INET6, a.addr, buf, sizeof(buf));
    return buf;
}

std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const char* sessionTypeName(int type) {
    static const char* names[] = {"NONE", "TCP", "SSL", "TCP_UNDECIDED", "UDP", "IP", "ARP"};
    return type >= 0 && type <= 6 ? names[type] : "?";
}

}  // namespace dssltest
