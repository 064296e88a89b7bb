#include "ordered_replay.hpp"

#include "dssl/support/feed.hpp"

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

// The session library gave up waiting for a segment: the stream goes on after the hole.
int onMissing(NM_PacketDir dir, void* user, uint32_t, uint32_t len) {
    if (dir == NM_DIR_UNKNOWN) return 1;
    auto& c = (*g_ctx->out)[*static_cast<size_t*>(user)];
    c.pieces.push_back({dir == NM_DIR_CLIENT_TO_SERVER, std::string(), true, len});
    return 1;
}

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
        SessionSetMissingPacketCallback(s, onMissing, 100, 5);  // as the packet processors do
        ctx->indexes.push_back(std::move(index));
    } else if (event == SESSION_EVENT_CLOSED && SessionGetUserData(s)) {
        describe((*ctx->out)[*static_cast<size_t*>(SessionGetUserData(s))], s);
        SessionUnsetData(s);
    }
}

}  // namespace

std::vector<Conversation> replayInOrder(const std::string& path) {
    const dssltest::PcapHandle pcap = dssltest::openCapture(path);
    std::vector<Conversation> out;
    Context ctx{&out, {}};
    g_ctx = &ctx;
    CapEnv* env = dssltest::createReplayEnv();
    CapEnvSetSessionCallback(env, onSession, &ctx);
    DsslPktBuilder builder;
    dssltest::feedCapture(pcap.get(), env, builder);
    CapEnvDestroy(env);
    g_ctx = nullptr;
    return out;
}

}  // namespace dpitest
