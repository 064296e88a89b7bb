// Test support: hand-made frames and a capture environment that records what
// its sessions deliver.
#pragma once

#include <dssl/capenv.h>
#include <dssl/DsslPktBuilder.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dssltest {

using Bytes = std::vector<uint8_t>;

ip_addr ipv4(const char* text);
ip_addr ipv6(const char* text);

// Ethernet frames; vlans are 802.1Q tags in frame order.
Bytes tcpFrame(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint32_t seq, uint32_t ack,
               uint8_t flags, const std::string& payload = "", const std::vector<uint16_t>& vlans = {});
Bytes udpFrame(const char* src, uint16_t sport, const char* dst, uint16_t dport, const std::string& payload,
               const std::vector<uint16_t>& vlans = {});
Bytes icmpFrame(const char* src, const char* dst);
Bytes arpFrame(uint16_t op, const char* sender, const char* target);
// Ethernet frame around an IPv4 packet with the given protocol and IP payload.
Bytes ipv4Frame(const char* src, const char* dst, uint8_t proto, const Bytes& l4,
                const std::vector<uint16_t>& vlans = {}, uint16_t frag = 0x4000);

struct Recorded {
    TcpSession* session = nullptr;  // null once closed
    std::string payload[2];
    std::vector<std::string> deliveries;  // "c:" or "s:" and the bytes, in delivery order
    std::vector<std::pair<uint32_t, uint32_t>> gaps[2];
    std::vector<int> errors;
    int packets_seen[2] = {0, 0};
    bool closed = false;
    int close_rank = -1;           // how many sessions of the harness closed before it
    TcpStream client{}, server{};  // copies taken when the session closed
    int type_at_close = -1;
};

class Harness {
public:
    explicit Harness(int own_packets = 0, int buckets = 1024);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Decodes the frame and gives it to the environment at the given time.
    // Returns false when the frame decoder refused it. `lent`: the frame's
    // bytes lie outside the packet's block (PKT_FLAG_FRAME_LENT), in a buffer
    // overwritten once the environment is done with the packet.
    bool feed(const Bytes& frame, int64_t sec, int64_t usec = 0, bool lent = false);
    void cleanup(int64_t sec) { SessionTableCleanup(env->session_table, sec); }

    CapEnv* env = nullptr;
    DsslPktBuilder builder;
    std::vector<std::unique_ptr<Recorded>> sessions;  // in creation order
    int closed_count = 0;
    int table_full = 0;
    int missing_answer = 1;
    int missing_count = 100, missing_timeout = 5;
    uint32_t last_packet_ack_flags = 0;
};

}  // namespace dssltest
