#include "http_streams.hpp"

#include "dssl/support/feed.hpp"

#include <memory>

namespace dozitest {
namespace {

struct Context {
    std::vector<TcpConversation>* out;
    std::vector<std::unique_ptr<std::size_t>> indexes;
};

Context* g_ctx = nullptr;  // one replay at a time

TcpConversation& conversationOf(void* user) { return (*g_ctx->out)[*static_cast<std::size_t*>(user)]; }

void onData(NM_PacketDir dir, void* user, u_char* data, uint32_t len, DSSL_Pkt*) {
    // a skipped gap comes as null data too; onMissing has recorded it
    if (dir == NM_DIR_UNKNOWN || !data || !len) return;
    conversationOf(user).pieces.push_back(
        {dir == NM_DIR_CLIENT_TO_SERVER, std::string(reinterpret_cast<const char*>(data), len), 0});
}

int onMissing(NM_PacketDir dir, void* user, uint32_t, uint32_t len) {
    if (dir != NM_DIR_UNKNOWN && len)
        conversationOf(user).pieces.push_back({dir == NM_DIR_CLIENT_TO_SERVER, {}, len});
    return 1;  // skip the gap and go on
}

void onError(void*, int) {}

void onSession(CapEnv* env, TcpSession* s, char event) {
    auto* ctx = static_cast<Context*>(CapEnvGetUserData(env));
    if (event == SESSION_EVENT_NEW) {
        auto index = std::make_unique<std::size_t>(ctx->out->size());
        ctx->out->emplace_back();
        ctx->out->back().clientPort = s->client_stream.port;
        ctx->out->back().serverPort = s->server_stream.port;
        SessionSetCallback(s, onData, onError, index.get());
        SessionSetMissingPacketCallback(s, onMissing, 100, 5);
        ctx->indexes.push_back(std::move(index));
    } else if (event == SESSION_EVENT_CLOSED && SessionGetUserData(s)) {
        auto& c = conversationOf(SessionGetUserData(s));
        c.clientPort = s->client_stream.port;
        c.serverPort = s->server_stream.port;
        SessionUnsetData(s);
    }
}

}  // namespace

std::vector<TcpConversation> replayStreams(const std::string& path, const std::vector<std::string>& keys) {
    const dssltest::PcapHandle pcap = dssltest::openCapture(path);
    std::vector<TcpConversation> out;
    Context ctx{&out, {}};
    g_ctx = &ctx;
    CapEnv* env = dssltest::createReplayEnv(keys);
    CapEnvSetSessionCallback(env, onSession, &ctx);
    DsslPktBuilder builder;
    dssltest::feedCapture(pcap.get(), env, builder);
    CapEnvDestroy(env);
    g_ctx = nullptr;
    return out;
}

}  // namespace dozitest
