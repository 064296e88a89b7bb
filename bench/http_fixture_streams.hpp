// Benchmarks' input: the reassembled TCP streams of the HTTP capture fixtures (tests/http/,
// nginx and Python's http.server merged), each as its pieces in order with their direction.
#pragma once

#include "../tests/dssl/support/feed.hpp"

#include <memory>
#include <string>
#include <vector>

namespace bench_http {

struct Piece {
    bool fromClient;
    std::string data;
};
using Stream = std::vector<Piece>;

namespace detail {

inline std::vector<Stream>* g_streams = nullptr;
inline std::vector<std::unique_ptr<std::size_t>> g_indexes;

inline void onData(NM_PacketDir dir, void* user, u_char* data, uint32_t len, DSSL_Pkt*) {
    if (dir == NM_DIR_UNKNOWN || !data || !len) return;
    (*g_streams)[*static_cast<std::size_t*>(user)].push_back(
        {dir == NM_DIR_CLIENT_TO_SERVER, std::string(reinterpret_cast<const char*>(data), len)});
}
inline void onError(void*, int) {}
inline void onSession(CapEnv*, TcpSession* s, char event) {
    if (event != SESSION_EVENT_NEW) return;
    g_indexes.push_back(std::make_unique<std::size_t>(g_streams->size()));
    g_streams->emplace_back();
    SessionSetCallback(s, onData, onError, g_indexes.back().get());
}

}  // namespace detail

inline const std::vector<Stream>& streams() {
    static std::vector<Stream> all = [] {
        std::vector<Stream> out;
        detail::g_streams = &out;
        for (const char* name : {"http_nginx.pcap", "http_python.pcap"}) {
            const auto pcap = dssltest::openCapture(std::string(MF_SOURCE_DIR) + "/tests/http/" + name);
            CapEnv* env = dssltest::createReplayEnv();
            CapEnvSetSessionCallback(env, detail::onSession, nullptr);
            DsslPktBuilder builder;
            dssltest::feedCapture(pcap.get(), env, builder);
            CapEnvDestroy(env);
        }
        detail::g_streams = nullptr;
        return out;
    }();
    return all;
}

}  // namespace bench_http
