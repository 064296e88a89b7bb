// Test support: replays a capture through the session library and keeps each
// TCP session's data in delivery order, with the gaps the reassembly skipped
// where they fell: what a decoder of captured HTTP is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dozitest {

struct StreamPiece {
    bool fromClient = true;
    std::string data;     // empty for a gap
    std::size_t gap = 0;  // bytes lost
};

struct TcpConversation {
    uint16_t clientPort = 0, serverPort = 0;
    std::vector<StreamPiece> pieces;
};

// In session creation order. With server keys (PEM files), TLS sessions give
// their decrypted data. Throws std::runtime_error when the file cannot be read.
std::vector<TcpConversation> replayStreams(const std::string& path,
                                           const std::vector<std::string>& keys = {});

}  // namespace dozitest
