// Replays a capture through a capture environment with SSL keys and collects,
// per TCP connection, the (decrypted) data of each direction, the error codes
// and the SSL events. Also: the same capture read by tshark with the key, as
// the independent oracle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "dssl/capenv.h"
#include "dssl/ssl.h"

namespace ssltest {

std::string fixture(const std::string& name);  // path under tests/dssl/ssl-captures/
EVP_PKEY* load_key(const std::string& path);   // new reference; null on failure
std::string read_file(const std::string& path);
// The DER bytes of the PEM certificate at `pem_path`.
std::vector<unsigned char> der_of(const std::string& pem_path);

struct Connection {
    std::string client;  // data from the client, in order
    std::string server;  // data from the server
    std::vector<int> errors;
    std::vector<int> events;
    bool established = false;  // both directions finished their handshake
    uint16_t version = 0;
    uint16_t cipher_suite = 0;
    uint32_t handshake_time = 0;
    DSSL_CertificateInfo certificate{};
};

struct ReplayOptions {
    std::vector<std::string> keys;         // loaded with CapEnvAddSSLKey (probing)
    std::vector<std::string> server_keys;  // bound to the server 127.0.0.1:port
    uint16_t server_port = 0;
    uint32_t env_flags = 0;
    bool pass_thru = false;
    const DSSL_SessionCacheCallbacks* session_cache = nullptr;
    const DSSL_TicketCacheCallbacks* ticket_cache = nullptr;
};

struct Replay {
    std::vector<std::shared_ptr<Connection>> connections;
    uint32_t servers = 0;        // known SSL servers at the end
    uint32_t cache_entries = 0;  // session-id cache entries at the end
};

// Feeds the capture into a fresh capture environment. Both throw
// std::runtime_error with libpcap's message when the file cannot be read to
// its end.
Replay replay(const std::string& pcap, const ReplayOptions& options);

// Feeds a capture into an existing environment (its own pcap handle is not used).
void feed(CapEnv* env, const std::string& pcap);
// Session callback that records connections into a Replay (user data: Replay*).
void record_sessions(CapEnv* env, Replay* out);

// Destination port of the first SYN in the capture.
uint16_t server_port(const std::string& pcap);

// Application data of each TLS stream as tshark decrypts it with the key:
// for stream i, {client data, server data}.
std::vector<std::pair<std::string, std::string>> tshark_streams(const std::string& pcap,
                                                                const std::string& key);

}  // namespace ssltest
