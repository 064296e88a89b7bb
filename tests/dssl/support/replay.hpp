// Test support: replays a pcap file through DsslPktBuilder and one CapEnv,
// collecting per session its counters, reassembled payload and gaps.
#pragma once

#include <dssl/capenv.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dssltest {

struct ReplayDir {
    uint32_t packets = 0, data_packets = 0, empty_acks = 0, retransmissions = 0;
    uint64_t bytes = 0;       // stream byte_count: captured_length of the counted packets
    uint64_t wire_bytes = 0;  // wire_length of the packets the packet callback saw
    uint32_t callback_packets = 0;
    std::string payload;                              // reassembled bytes, in delivery order
    std::vector<std::pair<uint32_t, uint32_t>> gaps;  // (sequence number, length) per reported gap
};

struct ReplaySession {
    int type = 0;
    ip_addr client{}, server{};
    uint16_t client_port = 0, server_port = 0;
    uint8_t ip_protocol = 0;
    uint16_t vlan_ids[DSSL_VLAN_SLOTS] = {};
    std::vector<int> errors;
    ReplayDir dir[2];  // [0] client to server, [1] server to client
    bool closed = false;
};

struct ReplayOptions {
    int own_packets = 0;
    int missing_packet_count = 100;
    int missing_packet_timeout = 5;
    bool skip_gaps = true;    // answer of the missing-packet callback
    bool run_cleanup = true;  // time-out passes driven by the packet clock
    int max_sessions = 0;
    std::vector<uint16_t> vxlan_ports;
    std::vector<std::string> ssl_keys;  // PEM private keys; SSL sessions then yield decrypted data
    bool ssl_pass_thru = false;         // undecryptable SSL sessions go on as plain TCP
};

struct ReplayResult {
    std::vector<ReplaySession> sessions;  // in creation order
    uint32_t frames = 0, decoded = 0, table_full = 0;
};

// Throws std::runtime_error when the file cannot be opened or read to its end
// (libpcap's message is in the text).
ReplayResult replayPcap(const std::string& path, const ReplayOptions& options = {});

std::string addressString(const ip_addr& a);
std::string toHex(const std::string& bytes);
const char* sessionTypeName(int type);

}  // namespace dssltest
