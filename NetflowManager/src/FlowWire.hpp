// Big-endian readers and value texts shared by the flow decoders.
#pragma once

#include <boost/date_time/posix_time/posix_time.hpp>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace netflow_wire {

inline std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline std::uint64_t be64(const unsigned char* p) {
    return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4);
}
// 1 to 8 bytes as one big-endian unsigned number.
inline std::uint64_t beN(const unsigned char* p, std::uint32_t n) {
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Dotted IPv4 or compressed IPv6 text into `buf`; its length, 0 for any other length.
inline std::size_t formatAddress(const unsigned char* p, std::uint32_t n, char (&buf)[INET6_ADDRSTRLEN]) {
    if (n == 4) {
        char* out = buf;
        for (int i = 0; i < 4; ++i) {
            unsigned v = p[i];
            if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
            if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
            *out++ = static_cast<char>('0' + v % 10);
            if (i < 3) *out++ = '.';
        }
        return static_cast<std::size_t>(out - buf);
    }
    if (n == 16 && inet_ntop(AF_INET6, p, buf, sizeof buf)) return std::strlen(buf);
    return 0;
}

inline std::string addressText(const unsigned char* p, std::uint32_t n) {
    char buf[INET6_ADDRSTRLEN];
    return std::string(buf, formatAddress(p, n, buf));
}

inline std::string macText(const unsigned char* p) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
    return buf;
}

inline std::string hexText(const unsigned char* p, std::uint32_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(n) * 2, '0');
    for (std::uint32_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0xf];
    }
    return out;
}

// Times from exporters are clamped to what a time value can hold (years 1400 to 9999).
inline boost::posix_time::ptime fromEpochMicros(std::int64_t us) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    constexpr std::int64_t kLatest = 253402300799999999LL;    // 9999-12-31 23:59:59.999999
    constexpr std::int64_t kEarliest = -17987443200000000LL;  // 1400-01-01
    us = us > kLatest ? kLatest : us < kEarliest ? kEarliest : us;
    return epoch + boost::posix_time::microseconds(us);
}

inline std::int64_t nowMicros() {
    const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
    return (now - fromEpochMicros(0)).total_microseconds();
}

}  // namespace netflow_wire
