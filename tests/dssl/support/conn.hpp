// Test support: a TCP connection between two ends whose segments the test
// writes one by one (sequence numbers tracked, acknowledgements explicit).
#pragma once

#include "harness.hpp"

namespace dssltest {

struct Conn {
    Harness& h;
    const char* client = "10.0.0.1";
    const char* server = "10.0.0.2";
    uint16_t cport = 40000, sport = 80;
    uint32_t cseq = 1000, sseq = 5000;  // next sequence number of each side
    int64_t sec = 1700000000;
    int64_t usec = 0;

    // Sends from the client (c == true) or the server; ack is the other side's
    // next sequence number unless given. Advances the sender's sequence number.
    void send(bool c, uint8_t flags, const std::string& data = "", int64_t ack = -1) {
        uint32_t& seq = c ? cseq : sseq;
        uint32_t a = ack >= 0 ? static_cast<uint32_t>(ack) : (c ? sseq : cseq);
        usec += 10;
        Bytes f = c ? tcpFrame(client, cport, server, sport, seq, a, flags, data)
                    : tcpFrame(server, sport, client, cport, seq, a, flags, data);
        h.feed(f, sec, usec);
        seq += static_cast<uint32_t>(data.size()) + ((flags & (DSSL_TCP_SYN | DSSL_TCP_FIN)) ? 1 : 0);
    }
    // A segment at an explicit sequence number; the sender's counter is left alone.
    void sendAt(bool c, uint32_t seq, uint8_t flags, const std::string& data = "", int64_t ack = -1) {
        uint32_t a = ack >= 0 ? static_cast<uint32_t>(ack) : (c ? sseq : cseq);
        usec += 10;
        Bytes f = c ? tcpFrame(client, cport, server, sport, seq, a, flags, data)
                    : tcpFrame(server, sport, client, cport, seq, a, flags, data);
        h.feed(f, sec, usec);
    }
    void handshake() {
        send(true, DSSL_TCP_SYN);
        send(false, DSSL_TCP_SYN | DSSL_TCP_ACK);
        send(true, DSSL_TCP_ACK);
    }
};

constexpr uint8_t ACK = DSSL_TCP_ACK;
constexpr uint8_t PSH_ACK = DSSL_TCP_ACK | DSSL_TCP_PSH;
constexpr uint8_t FIN_ACK = DSSL_TCP_ACK | DSSL_TCP_FIN;

}  // namespace dssltest
