// The media endpoints that calls' SDP bodies announce, so that RTP and RTCP flows of a call are
// known for what they are from their first datagram, whatever the heuristics say of them. The
// signalling and its media are different flows and may be followed by different threads, and the
// probes that look endpoints up have no engine, so the table is one for the process: the shared
// endpoint table (locked, kSets x kWays endpoints; a full set gives up its oldest one, counted),
// an endpoint forgotten kLifetimeUs after it was last announced, in the traffic's own time.
#pragma once

#include <dpi/protocol.hpp>

#include <cstdint>

namespace dpi::media {

enum class Kind : uint8_t { none, rtp, rtcp };

inline constexpr unsigned kSets = 256, kWays = 4;
inline constexpr int64_t kLifetimeUs = int64_t{300} * 1000000;

struct Counters {
    uint64_t learnt = 0;    // endpoints announced (new or refreshed)
    uint64_t replaced = 0;  // live endpoints pushed out by newer ones: past the bound
    uint64_t matched = 0;   // flows classified by an announced endpoint
};

// What an RTP description's a=rtpmap says of a dynamic payload type (96-127).
struct PayloadMap {
    uint8_t type = 0;
    uint32_t clockRate = 0;
    char name[16] = {};  // the encoding name, cut to 15 bytes, NUL-terminated
};
inline constexpr unsigned kMaxMaps = 4;  // dynamic payload types kept per endpoint; more are not

// An endpoint the SDP of a call announces: media of `kind` goes to `addr` (4 or 16 bytes) `port`,
// with the encodings of its dynamic payload types (the first kMaxMaps of `count`). True when a
// live endpoint had to give its place (past the bound), which the caller counts as its own error.
bool learn(const uint8_t* addr, bool v6, uint16_t port, Kind kind, int64_t nowUs,
           const PayloadMap* maps = nullptr, unsigned count = 0);
// The encoding that the announcement of an RTP end of the flow of `p` gave a dynamic payload type.
bool payloadMap(const Packet& p, uint8_t type, PayloadMap& out);
// Whether either end of the flow of `p` was announced as media of `kind`; counted when it was.
bool announced(const Packet& p, Kind kind);
Counters counters();
void clear();  // forgets every endpoint (tests)

}  // namespace dpi::media
