#include "ssl_replay.hpp"

#include "dssl/DsslPktBuilder.hpp"
#include "tshark.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pcap/pcap.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ssltest {

std::string fixture(const std::string& name) {
    return std::string(MF_SOURCE_DIR) + "/tests/dssl/ssl-captures/" + name;
}

EVP_PKEY* load_key(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k;
}

std::vector<unsigned char> der_of(const std::string& pem_path) {
    FILE* f = std::fopen(pem_path.c_str(), "r");
    X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    if (!x) return {};
    int n = i2d_X509(x, nullptr);
    std::vector<unsigned char> der(static_cast<size_t>(n > 0 ? n : 0));
    unsigned char* p = der.data();
    if (n > 0) i2d_X509(x, &p);
    X509_free(x);
    return der;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

struct SessionRecord {
    Replay* replay;
    std::shared_ptr<Connection> conn;
    TcpSession* session;
};

void on_data(NM_PacketDir dir, void* user, u_char* data, uint32_t len, DSSL_Pkt*) {
    auto* rec = static_cast<SessionRecord*>(user);
    if (!data || !len) return;
    (dir == NM_DIR_CLIENT_TO_SERVER ? rec->conn->client : rec->conn->server)
        .append(reinterpret_cast<const char*>(data), len);
}

void on_error(void* user, int code) { static_cast<SessionRecord*>(user)->conn->errors.push_back(code); }

void on_event(void* user, int event, const void*) {
    static_cast<SessionRecord*>(user)->conn->events.push_back(event);
}

// Established is looked at as packets pass: by the time the session closes,
// close_notify alerts have moved the decoder past it.
void on_packet(void* user, NM_PacketDir, const DSSL_Pkt*) {
    auto* rec = static_cast<SessionRecord*>(user);
    rec->conn->established = rec->conn->established || SessionIsSSLEstablished(rec->session);
}

void snapshot(SessionRecord* rec) {
    TcpSession* s = rec->session;
    if (!s->ssl_session) return;
    const DSSL_Session* ssl = s->ssl_session;
    rec->conn->established = rec->conn->established || SessionIsSSLEstablished(s);
    rec->conn->version = ssl->version;
    rec->conn->cipher_suite = ssl->cipher_suite;
    rec->conn->handshake_time = ssl->handshake_time;
    rec->conn->certificate = ssl->certificate;
}

void session_event(CapEnv* env, TcpSession* s, char event) {
    auto* replay = static_cast<Replay*>(CapEnvGetUserData(env));
    if (event == SESSION_EVENT_NEW) {
        auto* rec = new SessionRecord{replay, std::make_shared<Connection>(), s};
        replay->connections.push_back(rec->conn);
        SessionSetCallback(s, on_data, on_error, rec);
        SessionSetEventCallback(s, on_event);
        SessionSetPacketCallback(s, on_packet);
    } else if (event == SESSION_EVENT_CLOSED && s) {
        auto* rec = static_cast<SessionRecord*>(SessionGetUserData(s));
        if (rec) {
            snapshot(rec);
            SessionUnsetData(s);
            delete rec;
        }
    }
}

}  // namespace

void record_sessions(CapEnv* env, Replay* out) { CapEnvSetSessionCallback(env, session_event, out); }

void feed(CapEnv* env, const std::string& pcap) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap_open_offline(pcap.c_str(), err);
    if (!h) throw std::runtime_error("cannot open " + pcap + ": " + err);
    // Frames go through the decoder the capture threads use.
    const DsslPktBuilder builder;
    const int link = pcap_datalink(h);
    struct pcap_pkthdr* hdr;
    const u_char* bytes;
    std::vector<u_char> frame;
    int rc;
    while ((rc = pcap_next_ex(h, &hdr, &bytes)) == 1) {
        frame.assign(bytes, bytes + hdr->caplen);
        DSSL_Pkt pkt{};
        pkt.capture_time = hdr->ts;
        pkt.wire_length = hdr->len;
        if (builder.decodeEthPacket(&pkt, static_cast<uint8_t>(link), frame.data(), hdr->caplen))
            CapEnvProcessPacket(env, &pkt);
    }
    // A truncated or damaged file stops the loop with an error, not as the end.
    const std::string read_error = rc == PCAP_ERROR ? pcap_geterr(h) : "";
    pcap_close(h);
    if (rc == PCAP_ERROR) throw std::runtime_error("cannot read " + pcap + ": " + read_error);
}

Replay replay(const std::string& pcap, const ReplayOptions& options) {
    Replay out;
    CapEnv* env = nullptr;
    if (CapEnvCreate(nullptr, 1024, 0, 0, 0, 0, 0, options.session_cache, options.ticket_cache, &env) != 0)
        throw std::runtime_error("CapEnvCreate failed");
    DSSL_EnvSetFlags(env->ssl_env, options.env_flags);
    CapEnvSetSslPassThru(env, options.pass_thru ? 1 : 0);
    for (const auto& k : options.keys) {
        EVP_PKEY* key = load_key(k);
        if (!key || CapEnvAddSSLKey(env, key) != 0) throw std::runtime_error("cannot load " + k);
    }
    for (const auto& k : options.server_keys) {
        ip_addr a{};
        a.len = 4;
        a.addr[0] = 127;
        a.addr[3] = 1;
        EVP_PKEY* key = load_key(k);
        if (!key || CapEnvSetSSL_ServerInfoWithKey(env, &a, options.server_port, key) != 0)
            throw std::runtime_error("cannot bind " + k);
    }
    record_sessions(env, &out);
    try {
        feed(env, pcap);
    } catch (...) {
        CapEnvDestroy(env);
        throw;
    }
    // Keep the last state of sessions that are still open before they go.
    SessionTableIterator it;
    SessionTableInitIterator(&it);
    while (TcpSession* s = SessionTableGetNextSession(env->session_table, &it))
        if (auto* rec = static_cast<SessionRecord*>(SessionGetUserData(s))) snapshot(rec);
    uint32_t servers = 0, entries = 0;
    CapEnvGetMemoryUsage(env, nullptr, &entries, nullptr, nullptr, &servers, nullptr, nullptr);
    out.servers = servers;
    out.cache_entries = entries;
    CapEnvDestroy(env);
    return out;
}

uint16_t server_port(const std::string& pcap) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap_open_offline(pcap.c_str(), err);
    if (!h) throw std::runtime_error("cannot open " + pcap);
    const DsslPktBuilder builder;
    const int link = pcap_datalink(h);
    uint16_t port = 0;
    struct pcap_pkthdr* hdr;
    const u_char* data;
    std::vector<u_char> frame;
    while (port == 0 && pcap_next_ex(h, &hdr, &data) == 1) {
        frame.assign(data, data + hdr->caplen);
        DSSL_Pkt pkt{};
        if (!builder.decodeEthPacket(&pkt, static_cast<uint8_t>(link), frame.data(), hdr->caplen) ||
            !pkt.tcp_hdr)
            continue;
        const u_char* tcp = pkt.tcp_hdr;
        if ((tcp[13] & 0x12) == 0x02) port = static_cast<uint16_t>((tcp[2] << 8) | tcp[3]);
    }
    pcap_close(h);
    return port;
}

namespace {

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> tshark_streams(const std::string& pcap,
                                                                const std::string& key) {
    std::vector<std::pair<std::string, std::string>> streams;
    const std::string last = dssltest::tsharkRun(pcap, "-n -T fields -e tcp.stream | sort -un | tail -1");
    if (last.empty()) return streams;
    const int n = std::stoi(last) + 1;
    std::string args = "-n -o 'uat:rsa_keys:\"" + key + "\",\"\"' -q";
    for (int i = 0; i < n; ++i) args += " -z follow,tls,raw," + std::to_string(i);
    std::istringstream lines(dssltest::tsharkRun(pcap, args));
    std::string line;
    int current = -1;
    bool node0_is_server = false;
    streams.resize(static_cast<size_t>(n));
    while (std::getline(lines, line)) {
        if (line.rfind("Filter: tcp.stream eq ", 0) == 0) {
            current = std::stoi(line.substr(22));
            continue;
        }
        if (line.rfind("Node 0: ", 0) == 0) {
            // The node that sent first; servers listen on low ports here.
            const auto colon = line.rfind(':');
            node0_is_server = std::stoi(line.substr(colon + 1)) < 32768;
            continue;
        }
        if (current < 0 || current >= n || line.empty() || line[0] == '=' || line.rfind("Follow:", 0) == 0 ||
            line.rfind("Node ", 0) == 0)
            continue;
        // Data of node 1 is indented by a tab.
        const bool node1 = line[0] == '\t';
        const bool server = node1 != node0_is_server;
        (server ? streams[current].second : streams[current].first) += unhex(node1 ? line.substr(1) : line);
    }
    return streams;
}

}  // namespace ssltest
