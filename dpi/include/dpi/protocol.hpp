// What a protocol adds to the engine: a probe that says whether a flow's first data is this
// protocol, and a pure dissector (bytes -> attributes). Each protocol is one file in
// dpi/src/protocols/ that defines `ProtocolDef definition()`, and one line in the list of
// dpi/src/protocols/registry.cpp.
#pragma once

#include <dpi/qmdpi.h>
#include <dpi/reader.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace dpi {

// One piece of a flow's data as the engine hands it on: a datagram (UDP) or the next bytes of one
// direction of the reassembled stream (TCP).
// Lets a dissector announce a connection its flow opens the way for (an FTP data connection):
// the next flow to `port` on the address of this flow's server (`serverListens`) or client is
// classified as this flow's protocol, and that flow's dissector gets `note` (ProtocolDef::expected).
// The two flows may be dissected on different threads: the note guards what it shares.
class Expecter {
public:
    virtual void expect(bool serverListens, uint16_t port, std::shared_ptr<void> note) = 0;
    // This flow as "client-address:port-server-address:port" (IPv6 addresses in brackets), NUL
    // terminated within `size`; its length.
    virtual size_t describeFlow(char* out, size_t size) const = 0;

protected:
    ~Expecter() = default;
};

// A packet time in microseconds, as the stream clocks and time-outs count.
inline int64_t packetMicros(const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; }

struct Packet {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool fromClient = true;
    bool tcp = true;
    timeval time{};
    uint16_t clientPort = 0, serverPort = 0;
    // The flow's addresses in network order (4 bytes, or 16 when ip6); null when not known.
    bool ip6 = false;
    const uint8_t* clientAddr = nullptr;
    const uint8_t* serverAddr = nullptr;
    Expecter* expecter = nullptr;  // set for dissectors by the engine; null for probes
    // UDP probes: the flow's earlier datagrams, oldest first, each with its direction and time;
    // every one since the flow began (the probing budget bounds them). Empty for TCP, for
    // dissectors and on a flow's first datagram.
    const Packet* earlier = nullptr;
    size_t earlierCount = 0;

    // The only way probes and dissectors read the bytes.
    Reader reader() const { return Reader(data, size); }
};

enum class ProbeVerdict : uint8_t {
    no,    // never this protocol: the flow is not offered to this probe again
    more,  // cannot tell yet
    yes,
};

// Receives the attributes a dissector reports, in order. Only registered attributes are kept;
// `wants` lets a dissector skip work for attributes nobody asked for.
class AttrSink {
public:
    virtual bool wants(int attribute) const = 0;
    virtual void add(int attribute, const void* value, uint32_t length, unsigned flags = 0) = 0;
    // An attribute of a protocol carried inside the flow's own (NFS 131 in RPC 167, TDS 7 947 in
    // TDS 208): checked against that protocol's registrations, reported and counted under its id.
    // The protocol must be in the registration table; otherwise nothing is reported.
    virtual bool wantsFor(int protocol, int attribute) const = 0;
    virtual void addFor(int protocol, int attribute, const void* value, uint32_t length,
                        unsigned flags = 0) = 0;
    // A message that could not be read was skipped (counted as an error of the protocol).
    virtual void malformed() = 0;

    void u16(int attribute, uint16_t v) { add(attribute, &v, sizeof v); }
    void u32(int attribute, uint32_t v) { add(attribute, &v, sizeof v); }
    void bytes(int attribute, const void* v, size_t n) { add(attribute, v, static_cast<uint32_t>(n)); }
    // Closes a message or transaction.
    void end() { add(QMDPI_ATTR_END_OF_MESSAGE, nullptr, 0, QMDPI_AFLAG_END); }
    void endFor(int protocol) { addFor(protocol, QMDPI_ATTR_END_OF_MESSAGE, nullptr, 0, QMDPI_AFLAG_END); }

protected:
    ~AttrSink() = default;
};

enum class DissectStatus : uint8_t {
    more,    // keep feeding this flow
    done,    // nothing more to extract: the flow can be offloaded
    giveUp,  // the data does not follow the protocol any more: stop, counted as a give-up
};

inline constexpr unsigned kTcp = 1, kUdp = 2;

// A protocol's whole definition, written with designated initialisers in its own file; what a
// probe-only protocol leaves out stays null.
struct ProtocolDef {
    int id = 0;
    const char* name = nullptr;
    unsigned transports = 0;  // kTcp | kUdp
    uint16_t ports[4] = {};   // well-known ports: a tie-break between probes, never a verdict
    ProbeVerdict (*probe)(const Packet&) = nullptr;
    // Dissector; null when the protocol is only classified (the flow is then offloaded).
    size_t stateSize = 0;
    void (*init)(void* state) = nullptr;
    DissectStatus (*dissect)(void* state, const Packet&, AttrSink&) = nullptr;
    void (*release)(void* state) = nullptr;
    // TCP bytes of one direction were lost (`missing` of them; 0: unknown). The dissector drops
    // what it held of that direction and resynchronises or stops following it; it never parses
    // across the hole. Null: the engine gives the flow up (counted).
    DissectStatus (*gap)(void* state, bool fromClient, size_t missing, AttrSink&) = nullptr;
    // The flow ends (qmdpi_flow_destroy): what is still pending is reported or counted here; the
    // attributes go into the flow's last result. May be null.
    void (*finish)(void* state, AttrSink&) = nullptr;
    // A flow another flow of this protocol announced (Expecter): called after init with the
    // announcement's note. May be null.
    void (*expected)(void* state, std::shared_ptr<void> note) = nullptr;
};

// The registration table, in probing order.
std::span<const ProtocolDef> registeredProtocols();
const ProtocolDef* findRegistered(int id);

// Uniform counters of one protocol's probe and dissector, summed over the engine's workers.
struct ProtocolCounters {
    uint64_t flows = 0;       // flows classified as this protocol
    uint64_t attributes = 0;  // attributes reported (registered ones)
    uint64_t messages = 0;    // end-of-message marks
    uint64_t giveUps = 0;     // flows the dissector stopped following
    uint64_t errors = 0;      // malformed messages skipped
};
ProtocolCounters protocolCounters(const qmdpi_engine* engine, int protocolId);

// Classification budget per flow: after this many data pieces (or bytes) without a verdict the
// flow is unknown (protocol 4) and offloaded.
inline constexpr unsigned kProbePieces = 32;
inline constexpr size_t kProbeBytes = 8192;

}  // namespace dpi
