// Test-only driver: replays a capture through the session library and prints,
// per session, its type, ends, counters, gaps and the reassembled payload of
// each direction (hex); with --ssl-key, SSL sessions print their decrypted
// application data. Usage: dssl_driver [--own-packets] [--vxlan-port N] [--ssl-key PEM]... FILE
#include "../support/replay.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    dssltest::ReplayOptions options;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--own-packets") == 0)
            options.own_packets = 1;
        else if (std::strcmp(argv[i], "--ssl-key") == 0 && i + 1 < argc)
            options.ssl_keys.push_back(argv[++i]);
        else if (std::strcmp(argv[i], "--vxlan-port") == 0 && i + 1 < argc)
            options.vxlan_ports.push_back(static_cast<uint16_t>(std::atoi(argv[++i])));
        else
            file = argv[i];
    }
    if (!file) {
        std::cerr << "usage: dssl_driver [--own-packets] [--vxlan-port N] [--ssl-key PEM]... FILE\n";
        return 2;
    }
    try {
        dssltest::ReplayResult r = dssltest::replayPcap(file, options);
        std::cout << "frames " << r.frames << " decoded " << r.decoded << " sessions " << r.sessions.size()
                  << " table_full " << r.table_full << "\n";
        int n = 0;
        for (const auto& s : r.sessions) {
            std::cout << "session " << n++ << " type " << dssltest::sessionTypeName(s.type) << " proto "
                      << unsigned(s.ip_protocol) << " client " << dssltest::addressString(s.client) << ":"
                      << s.client_port << " server " << dssltest::addressString(s.server) << ":"
                      << s.server_port << " vlan " << s.vlan_ids[0] << "\n";
            for (int d = 0; d < 2; ++d) {
                const auto& x = s.dir[d];
                std::cout << "  " << (d == 0 ? "c2s" : "s2c") << " packets " << x.packets << " bytes "
                          << x.bytes << " wire_bytes " << x.wire_bytes << " data_packets " << x.data_packets
                          << " empty_acks " << x.empty_acks << " retransmissions " << x.retransmissions
                          << " payload_bytes " << x.payload.size() << "\n";
                for (const auto& g : x.gaps)
                    std::cout << "  " << (d == 0 ? "c2s" : "s2c") << " gap seq " << g.first << " len "
                              << g.second << "\n";
                std::cout << "  " << (d == 0 ? "c2s" : "s2c") << " payload " << dssltest::toHex(x.payload)
                          << "\n";
            }
            for (int e : s.errors) std::cout << "  error " << e << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
