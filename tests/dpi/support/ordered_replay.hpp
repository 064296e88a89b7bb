// Test support: replays a capture through the session library and keeps, per session, the data
// pieces in the order they were delivered (reassembled TCP segments, UDP datagrams, and the gaps
// where the capture lost TCP segments), each with its direction: what the DPI plugin hands the
// engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dpitest {

struct Piece {
    bool fromClient = true;
    std::string data;
    bool gap = false;      // bytes lost here (data empty)
    uint32_t missing = 0;  // how many, for a gap
};

struct Conversation {
    bool tcp = true, ip6 = false;
    uint16_t clientPort = 0, serverPort = 0;
    std::vector<Piece> pieces;
};

// Throws std::runtime_error when the file cannot be read.
std::vector<Conversation> replayInOrder(const std::string& path);

}  // namespace dpitest
