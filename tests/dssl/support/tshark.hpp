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
// tshark's standard output for "tshark -r FILE ARGS" (ARGS may end in a shell
// pipe; stderr is dropped unless ARGS redirect it). The one way the tests ask
// tshark. An answer depends on tshark's version, the capture's bytes and ARGS:
// answers about the committed captures are kept in tests/captures/tshark/ (a
// fresh checkout asks tshark only what is not there), every answer in the build
// folder. MF_TSHARK_ANSWERS=record or check (tests/captures/README.md) asks
// tshark afresh and writes the answers to the folder or compares them with it.
std::string tsharkRun(const std::string& file, const std::string& args);
// Every frame matching the display filter (all frames when it is empty), one
// row of the fields each, a missing field as an empty string. A field that
// occurs more than once gives all its values joined by commas (occurrence
// 'a'), or its first ('f') or last ('l': the inner header of a tunnel).
std::vector<std::vector<std::string>> tsharkFrames(const std::string& file, const std::string& filter,
                                                   const std::vector<std::string>& fields,
                                                   char occurrence = 'a');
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
