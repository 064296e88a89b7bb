// Test support: tshark, run on a capture file, as the oracle.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dssltest {

// One line of "tshark -q -z conv,KIND": A is the left end.
struct TsharkConv {
    std::string a, b;  // "address:port" (just the address for conv,ip)
    uint64_t frames_ab = 0, frames_ba = 0;
    std::string bytes_ab, bytes_ba;  // as printed: "783 bytes", "157 kB"
};

// "tshark -q -z follow,tcp,raw,N": node 0 is the end that sent first.
struct TsharkFollow {
    std::string node0, node1;
    std::string data0, data1;  // raw bytes each node sent
};

bool tsharkAvailable();
std::vector<TsharkConv> tsharkConv(const std::string& file, const std::string& kind);
TsharkFollow tsharkFollow(const std::string& file, int stream);
int tsharkTcpStreamCount(const std::string& file);
// Sum of frame.len per direction "src:sport>dst:dport" over frames matching filter.
std::map<std::string, uint64_t> tsharkBytesPerDirection(const std::string& file, const std::string& filter,
                                                        const std::string& proto);
// Number of frames matching a display filter.
int tsharkCount(const std::string& file, const std::string& filter);
// Whether a printed size ("783 bytes", "157 kB") stands for the given number of bytes.
bool sizeMatches(const std::string& printed, uint64_t bytes);

}  // namespace dssltest
