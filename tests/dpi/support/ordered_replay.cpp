#include "ordered_replay.hpp"

#include <dssl/capenv.h>
#include <dssl/DsslPktBuilder.hpp>

#include <pcap/pcap.h>

#include <memory>
#include <stdexcept>

namespace dpitest {
namespace {

struct Context {
    std::vector<Conversation>* out;
    std::vector<std::unique_ptr<size_t>> indexes;
};

Context* g_ctx = nullptr;  // one replay at a time

void onData(NM_PacketDir dir, void* user, u_char* data, uint32_t len, DSSL_Pkt*) {
    if (dir == NM_DIR_UNKNOWN || !data || !len) return;
    auto& c = (*g_ctx->out)[*static_cast<size_t*>(user)];
    c.pieces.push_back(
        {dir == NM_DIR_CLIENT_TO_SERVER, std::string(reinterpret_cast<const char*>(data), len)});
}

void onError(void*, int) {}

void describe(Conversation& c, const TcpSession* s) {
    c.tcp = s->ip_protocol == 6;
    c.ip6 = s->client_stream.endpoint.len == 16;
    c.clientPort = s->client_stream.port;
    c.serverPort = s->server_stream.port;
}

void onSession(CapEnv* env, TcpSession* s, char event) {
    auto* ctx = static_cast<Context*>(CapEnvGetUserData(env));
    if (event == SESSION_EVENT_NEW) {
        auto index = std::make_unique<size_t>(ctx->out->size());
        ctx->out->emplace_back();
        describe(ctx->out->back(), s);
        SessionSetCallback(s, onData, onError, index.get());
        ctx->indexes.push_back(std::move(index));
    } else if (event == SESSION_EVENT_CLOSED && SessionGetUserData(s)) {
        describe((*ctx->out)[*static_cast<size_t*>(SessionGetUserData(s))], s);
        SessionUnsetData(s);
    }
}

}  // namespace

std::vector<Conversation> replayInOrder(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), err);
    if (!pcap) throw std::runtime_error("cannot read " + path + ": " + err);
    std::vector<Conversation> out;
    Context ctx{&out, {}};
    g_ctx = &ctx;
    CapEnv* env = nullptr;
    if (CapEnvCreate(nullptr, 4096, 0, 0, 0, 0, 0, nullptr, nullptr, &env) != 0) {
        pcap_close(pcap);
        throw std::runtime_error("CapEnvCreate failed");
    }
    CapEnvSetSessionCallback(env, onSession, &ctx);
    DsslPktBuilder builder;
    int link = pcap_datalink(pcap);
    pcap_pkthdr* hdr;
    const u_char* bytes;
    while (pcap_next_ex(pcap, &hdr, &bytes) == 1) {
        DSSL_Pkt pkt{};
        std::vector<u_char> frame(bytes, bytes + hdr->caplen);
        pkt.capture_time = hdr->ts;
        pkt.wire_length = hdr->len;
        if (builder.decodeEthPacket(&pkt, static_cast<uint8_t>(link), frame.data(), hdr->caplen))
            CapEnvProcessPacket(env, &pkt);
    }
    pcap_close(pcap);
    CapEnvDestroy(env);
    g_ctx = nullptr;
    return out;
}

}  // namespace dpitest
