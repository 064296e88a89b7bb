// IPv4 fragment reassembly: real 4000-byte pings captured by tcpdump against
// tshark's reassembly, and made-up fragments for the orders, overlaps, keys,
// bounds and time-outs a capture rarely shows.
#include "core/support/LogCapture.hpp"

#include <sniffer/IPReassembler.hpp>

#include "dssl/support/tshark.hpp"

#include <dssl/DsslPktBuilder.hpp>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using ferrowind::IPReassembler;

namespace {

std::string iprHex(const u_char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// One fragment frame: Ethernet, optional 802.1Q tags, IPv4 (20 bytes), payload.
struct IprFragSpec {
    uint16_t id = 0x1234;
    int offset = 0;  // bytes, a multiple of 8
    bool more = true;
    std::vector<u_char> payload;
    std::vector<uint16_t> vlans;
};

std::vector<u_char> iprFragment(const IprFragSpec& s) {
    std::vector<u_char> f = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (uint16_t v : s.vlans)
        f.insert(f.end(), {0x81, 0x00, static_cast<u_char>(v >> 8), static_cast<u_char>(v)});
    f.insert(f.end(), {0x08, 0x00});
    const size_t total = 20 + s.payload.size();
    const uint16_t fo = static_cast<uint16_t>((s.more ? 0x2000 : 0) | (s.offset / 8));
    // Version 4, 20 bytes, protocol 1, 10.0.0.1 -> 10.0.0.2.
    u_char ip[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    auto put16 = [&ip](int at, size_t v) {
        ip[at] = static_cast<u_char>(v >> 8);
        ip[at + 1] = static_cast<u_char>(v);
    };
    put16(2, total);
    put16(4, s.id);
    put16(6, fo);
    f.insert(f.end(), ip, ip + 20);
    f.insert(f.end(), s.payload.begin(), s.payload.end());
    return f;
}

std::vector<u_char> iprPattern(size_t n, u_char seed) {
    std::vector<u_char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u_char>(seed + i * 7);
    return v;
}

// Feeds one frame as the capture path does: decode, and hand a fragment to
// the reassembler (Ethernet: link header 14 bytes, tags or not).
struct IprFeeder {
    DsslPktBuilder builder;
    IPReassembler reassembler{60, true};
    std::vector<std::vector<u_char>> frames;  // kept alive: the record points into them
    DSSL_Pkt pkt{};

    const u_char* feed(std::vector<u_char> frame, long second = 1700000000) {
        frames.push_back(std::move(frame));
        std::vector<u_char>& f = frames.back();
        pkt = DSSL_Pkt{};
        pkt.capture_time.tv_sec = second;
        pkt.captured_length = pkt.wire_length = static_cast<uint32_t>(f.size());
        if (builder.decodeEthPacket(&pkt, 1, f.data(), static_cast<uint32_t>(f.size()))) return nullptr;
        if (!pkt.ip_hdr || !IPReassembler::isFragmented(pkt)) return nullptr;
        return reassembler.reassembleDatagram(pkt, 14);
    }
    // The completed datagram decodes at frame + 14; returns its IP payload.
    std::vector<u_char> decoded() {
        DSSL_Pkt d = pkt;
        EXPECT_TRUE(builder.decodeIPPacket(&d, d.frame + 14, d.captured_length - 14));
        EXPECT_EQ(dssl_get16(d.frame + 12), 0x0800);
        return std::vector<u_char>(d.frame + 34, d.frame + d.captured_length);
    }
};

}  // namespace

// Real fragments against tshark: the datagram completes on the frame where
// tshark reassembles it, with the same fragment count, length and bytes.
TEST(IPReassemblerTest, RealPingsMatchTshark) {
    for (const char* name : {"frag.pcap", "frag.pcapng", "frag_vlan.pcap"}) {
        SCOPED_TRACE(name);
        const std::string file = std::string(MF_SOURCE_DIR) + "/tests/captures/" + name;
        std::istringstream oracle(
            dssltest::tsharkRun(file,
                                "-Y ip.reassembled.length -T fields -e frame.number -e "
                                "ip.fragment.count -e ip.reassembled.length -e ip.reassembled.data"));
        std::vector<std::vector<std::string>> expected;
        std::string line;
        while (std::getline(oracle, line)) {
            std::istringstream l(line);
            std::vector<std::string> f(4);
            for (auto& v : f) std::getline(l, v, '\t');
            expected.push_back(f);
        }
        ASSERT_GE(expected.size(), 2u) << "tshark found no reassembled datagram";

        char err[PCAP_ERRBUF_SIZE];
        pcap_t* p = pcap_open_offline(file.c_str(), err);
        ASSERT_NE(p, nullptr) << err;
        IprFeeder feeder;
        std::vector<std::vector<std::string>> got;
        pcap_pkthdr* hdr;
        const u_char* data;
        int frame = 0;
        while (pcap_next_ex(p, &hdr, &data) == 1) {
            ++frame;
            if (!feeder.feed(std::vector<u_char>(data, data + hdr->caplen), hdr->ts.tv_sec)) continue;
            std::vector<u_char> payload = feeder.decoded();
            got.push_back({std::to_string(frame), std::to_string(feeder.pkt.fragment_count),
                           std::to_string(payload.size()), iprHex(payload.data(), payload.size())});
            EXPECT_EQ(feeder.pkt.captured_length, 14 + 20 + payload.size());
            feeder.reassembler.eraseBuffer(IPReassembler::getFragmentHashCode(feeder.pkt));
        }
        pcap_close(p);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(feeder.reassembler.getPendingDatagrams(), 0u);
        EXPECT_EQ(feeder.reassembler.getPendingBytes(), 0u);
    }
}

// Fragments A [0,16) B [16,32) C [32,40, last) of one datagram, in every order
// that matters; the datagram is complete exactly when the last hole fills.
TEST(IPReassemblerTest, ArrivalOrders) {
    const std::vector<u_char> data = iprPattern(40, 3);
    auto frag = [&](char which) {
        IprFragSpec s;
        int off = (which == 'A') ? 0 : (which == 'B') ? 16 : 32;
        int len = (which == 'C') ? 8 : 16;
        s.offset = off;
        s.more = which != 'C';
        s.payload.assign(data.begin() + off, data.begin() + off + len);
        return iprFragment(s);
    };
    struct Case {
        const char* order;
        int completes_at;  // index of the fragment that completes, -1 never
        int fragment_count;
    };
    const Case cases[] = {
        {"ABC", 2, 3}, {"CBA", 2, 3}, {"CAB", 2, 3},  {"ABBC", 3, 4},
        {"AC", -1, 0}, {"BC", -1, 0}, {"ACC", -1, 0}, {"ABCB", 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        IprFeeder f;
        int completed = -1;
        for (int i = 0; c.order[i]; ++i) {
            if (f.feed(frag(c.order[i])) && completed < 0) {
                completed = i;
                EXPECT_EQ(f.pkt.fragment_count, c.fragment_count);
                EXPECT_EQ(f.decoded(), data);
                // The datagram's header: its whole length, don't-fragment set, offset 0.
                const u_char* ip = f.pkt.frame + 14;
                EXPECT_EQ(dssl_get16(ip + 2), 20 + 40);
                EXPECT_EQ(dssl_get16(ip + 6), 0x4000);
            }
        }
        EXPECT_EQ(completed, c.completes_at);
        EXPECT_EQ(f.reassembler.getPendingDatagrams(), 1u);
    }
}

// Overlaps: the same bytes again are harmless; other bytes where some were
// already received, another end, or data past the end discard the datagram,
// whatever order they come in, and a full set sent again completes afresh.
TEST(IPReassemblerTest, OverlapsAreDeterministic) {
    const std::vector<u_char> data = iprPattern(48, 9);
    auto frag = [&](int off, int len, bool more, const std::vector<u_char>& src) {
        IprFragSpec s;
        s.offset = off;
        s.more = more;
        s.payload.assign(src.begin() + off, src.begin() + off + len);
        return iprFragment(s);
    };
    std::vector<u_char> other = data;
    for (size_t i = 16; i < 24; ++i) other[i] ^= 0xFF;

    // Same bytes overlapping: [0,24) then [16,48 last).
    {
        IprFeeder f;
        EXPECT_EQ(f.feed(frag(0, 24, true, data)), nullptr);
        ASSERT_NE(f.feed(frag(16, 32, false, data)), nullptr);
        EXPECT_EQ(f.decoded(), data);
        EXPECT_EQ(f.reassembler.getConflictingDatagrams(), 0u);
    }
    struct Case {
        const char* what;
        std::vector<std::vector<u_char>> frags;
    };
    const Case cases[] = {
        {"other bytes, old first", {frag(0, 24, true, data), frag(16, 32, false, other)}},
        {"other bytes, new first", {frag(16, 32, false, other), frag(0, 24, true, data)}},
        {"two ends", {frag(0, 16, true, data), frag(32, 16, false, data), frag(16, 8, false, data)}},
        {"past the end", {frag(16, 8, false, data), frag(24, 8, true, data)}},
        {"end before data", {frag(24, 24, true, data), frag(16, 8, false, data)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IprFeeder f;
        for (const auto& fr : c.frags) EXPECT_EQ(f.feed(fr), nullptr);
        EXPECT_EQ(f.reassembler.getConflictingDatagrams(), 1u);
        EXPECT_EQ(f.reassembler.getPendingDatagrams(), 0u);
        // A clean copy of the datagram afterwards starts a buffer of its own.
        f.reassembler.clear();
        EXPECT_EQ(f.feed(frag(0, 24, true, data)), nullptr);
        ASSERT_NE(f.feed(frag(24, 24, false, data)), nullptr);
        EXPECT_EQ(f.decoded(), data);
    }
}

// Datagrams that share addresses and identification but not their VLAN tags
// are two datagrams; tagged fragments come out as plain Ethernet frames.
TEST(IPReassemblerTest, VlansSeparateDatagrams) {
    const std::vector<u_char> five = iprPattern(32, 1), six = iprPattern(32, 100);
    auto frag = [](const std::vector<u_char>& d, uint16_t vlan, bool first) {
        IprFragSpec s;
        s.vlans = {vlan};
        s.offset = first ? 0 : 16;
        s.more = first;
        s.payload.assign(d.begin() + s.offset, d.begin() + s.offset + 16);
        return iprFragment(s);
    };
    IprFeeder f;
    EXPECT_EQ(f.feed(frag(five, 5, true)), nullptr);
    EXPECT_EQ(f.feed(frag(six, 6, true)), nullptr);
    EXPECT_EQ(f.reassembler.getPendingDatagrams(), 2u);
    ASSERT_NE(f.feed(frag(six, 6, false)), nullptr);
    EXPECT_EQ(f.decoded(), six);
    EXPECT_EQ(f.pkt.vlan_ids[0], 6);
    f.reassembler.eraseBuffer(IPReassembler::getFragmentHashCode(f.pkt));
    ASSERT_NE(f.feed(frag(five, 5, false)), nullptr);
    EXPECT_EQ(f.decoded(), five);
    EXPECT_EQ(f.pkt.fragment_count, 2);
}

// Two datagrams whose keys differ but whose hashes meet stay apart, and
// erasing the completed one under that hash leaves the other pending.
TEST(IPReassemblerTest, HashCollisionKeepsKeysApart) {
    IPReassembler r(60, true);
    IPReassembler::FragmentKey a, b;
    a.src = {10, 0, 0, 1};
    a.dst = b.dst = {10, 0, 0, 2};
    b.src = {10, 0, 0, 3};
    a.id = b.id = 7;
    a.protocol = b.protocol = 17;
    const u_char link[14] = {};
    u_char ip[20] = {0x45};
    const std::vector<u_char> da = iprPattern(16, 1), db = iprPattern(16, 50);
    std::uint32_t n = 0;
    const std::uint64_t h = 42;
    EXPECT_EQ(r.reassemble(100, a, h, link, 14, ip, 20, da.data(), 8, 0, false, n), nullptr);
    EXPECT_EQ(r.reassemble(100, b, h, link, 14, ip, 20, db.data(), 8, 0, false, n), nullptr);
    const u_char* out = r.reassemble(100, b, h, link, 14, ip, 20, db.data() + 8, 8, 8, true, n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(n, 14u + 20u + 16u);
    EXPECT_EQ(std::vector<u_char>(out + 34, out + n), db);
    r.eraseBuffer(h);
    EXPECT_EQ(r.getPendingDatagrams(), 1u);
    out = r.reassemble(100, a, h, link, 14, ip, 20, da.data() + 8, 8, 8, true, n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::vector<u_char>(out + 34, out + n), da);
}

// A fragment that would end past the 64 KB buffer is not stored and named in a WARN.
TEST(IPReassemblerTest, OversizeFragmentIsRefused) {
    testsupport::LogCapture log("stream.SnifferReactor");
    IprFeeder f;
    IprFragSpec s;
    s.offset = 65528;
    s.more = false;
    s.payload = iprPattern(100, 0);
    EXPECT_EQ(f.feed(iprFragment(s)), nullptr);
    EXPECT_EQ(f.reassembler.getPendingDatagrams(), 0u);
    EXPECT_TRUE(
        log.contains("IPReassembler::reassemble: Fragment offset 65528 + dataLen 100 exceeds max "
                     "datagram size 65535"));
    // The largest datagram that fits completes.
    IprFragSpec first;
    first.payload = iprPattern(65000, 0);
    IprFragSpec last;
    last.offset = 65000;
    last.more = false;
    last.payload = iprPattern(65534 - 34 - 65000, 0);
    EXPECT_EQ(f.feed(iprFragment(first)), nullptr);
    ASSERT_NE(f.feed(iprFragment(last)), nullptr);
    EXPECT_EQ(f.pkt.captured_length, 65534u);
}

// An incomplete datagram lives between 60 and 120 seconds: the purge runs at
// most once a minute and takes buffers at least 60 seconds old.
TEST(IPReassemblerTest, IncompleteDatagramsArePurged) {
    IprFeeder f;
    auto first = [](uint16_t id) {
        IprFragSpec s;
        s.id = id;
        s.payload = iprPattern(16, 0);
        return iprFragment(s);
    };
    const long t0 = 1700000000;
    f.feed(first(1), t0);
    f.feed(first(2), t0 + 30);
    EXPECT_EQ(f.reassembler.getPendingDatagrams(), 2u);
    f.feed(first(3), t0 + 60);  // purge: id 1 is 60 s old, id 2 only 30
    EXPECT_EQ(f.reassembler.getPendingDatagrams(), 2u);
    f.feed(first(4), t0 + 119);  // no purge within a minute of the last
    EXPECT_EQ(f.reassembler.getPendingDatagrams(), 3u);
    f.feed(first(5), t0 + 120);  // ids 2 and 3 have had their time
    EXPECT_EQ(f.reassembler.getPendingDatagrams(), 2u);
    EXPECT_EQ(f.reassembler.getRefusedFragments(), 0u);
}

// A flood of datagrams that never complete is held to the bounds; what is
// refused is counted, and room comes back when buffers go.
TEST(IPReassemblerTest, PendingDatagramsAreBounded) {
    struct Case {
        const char* what;
        std::size_t datagrams, bytes;
    };
    for (const Case& c : {Case{"by number", 4, 1u << 20}, Case{"by bytes", 1000, 4 * 154 + 100}}) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log("stream.SnifferReactor");
        DsslPktBuilder builder;
        IPReassembler r(60, true, log4cplus::Logger::getInstance("stream.SnifferReactor"), c.datagrams,
                        c.bytes);
        std::vector<std::vector<u_char>> frames;
        auto feed = [&](IprFragSpec s) {
            frames.push_back(iprFragment(s));
            DSSL_Pkt p{};
            p.capture_time.tv_sec = 1700000000;
            p.captured_length = static_cast<uint32_t>(frames.back().size());
            builder.decodeEthPacket(&p, 1, frames.back().data(), p.captured_length);
            return r.reassembleDatagram(p, 14);
        };
        for (uint16_t id = 1; id <= 10; ++id) {
            IprFragSpec s;
            s.id = id;
            s.payload = iprPattern(120, 0);
            feed(s);
        }
        EXPECT_EQ(r.getPendingDatagrams(), 4u);
        EXPECT_LE(r.getPendingBytes(), c.bytes);
        EXPECT_EQ(r.getRefusedFragments(), 6u);
        EXPECT_TRUE(log.contains("fragments refused"));
        // The datagrams already held still complete.
        IprFragSpec last;
        last.id = 2;
        last.offset = 120;
        last.more = false;
        last.payload = iprPattern(8, 0);
        EXPECT_NE(feed(last), nullptr);
    }
}

// The storage of finished datagrams serves the next ones: whatever came
// before (sizes above and below what is kept, contradicted and abandoned
// datagrams, other orders), each datagram reassembles to its own bytes and
// count, and nothing stays counted once all are erased.
TEST(IPReassemblerTest, ReusedStorageStartsClean) {
    IprFeeder f;
    const std::size_t sizes[] = {40, 4000, 24000, 16, 4440, 1480};
    auto fragments = [](uint16_t id, const std::vector<u_char>& data, std::size_t piece) {
        std::vector<std::vector<u_char>> out;
        for (std::size_t off = 0; off < data.size(); off += piece) {
            IprFragSpec s;
            s.id = id;
            s.offset = static_cast<int>(off);
            s.more = off + piece < data.size();
            s.payload.assign(data.begin() + off, data.begin() + std::min(data.size(), off + piece));
            out.push_back(iprFragment(s));
        }
        return out;
    };
    for (uint16_t id = 1; id <= 150; ++id) {
        SCOPED_TRACE(id);
        const std::vector<u_char> data = iprPattern(sizes[id % 6], static_cast<u_char>(id));
        auto frames = fragments(id, data, data.size() > 1480 ? 1480 : 8);
        if (id % 2 == 0) std::reverse(frames.begin(), frames.end());
        if (id % 7 == 0) {  // contradicted: its buffer goes, the full set then completes afresh
            std::vector<u_char> bad = frames.front();
            bad.back() ^= 0xFF;
            f.feed(frames.front());
            f.feed(bad);
        }
        if (id % 11 == 0)
            f.feed(fragments(static_cast<uint16_t>(id + 1000), data, 8).front());  // never completes
        int completed = -1;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (f.feed(frames[i]) != nullptr && completed < 0) {
                completed = static_cast<int>(i);
                EXPECT_EQ(f.pkt.fragment_count, frames.size());
                EXPECT_EQ(f.decoded(), data);
                f.reassembler.eraseBuffer(IPReassembler::getFragmentHashCode(f.pkt));
            }
        EXPECT_EQ(completed, static_cast<int>(frames.size()) - 1);
    }
    EXPECT_EQ(f.reassembler.getPendingDatagrams(), 150u / 11);
    f.reassembler.clear();
    EXPECT_EQ(f.reassembler.getPendingBytes(), 0u);

    // A kept buffer larger than the room left under the byte bound does not
    // take the bound past its limit.
    DsslPktBuilder builder;
    IPReassembler r(60, true, log4cplus::Logger::getInstance("stream.SnifferReactor"), 100, 2000);
    std::vector<std::vector<u_char>> held;
    auto feed = [&](const std::vector<u_char>& frame) {
        held.push_back(frame);
        DSSL_Pkt p{};
        p.capture_time.tv_sec = 1700000000;
        p.captured_length = static_cast<uint32_t>(held.back().size());
        builder.decodeEthPacket(&p, 1, held.back().data(), p.captured_length);
        const u_char* out = r.reassembleDatagram(p, 14);
        if (out != nullptr) r.eraseBuffer(IPReassembler::getFragmentHashCode(p));
        return out != nullptr;
    };
    const auto small = fragments(1, iprPattern(120, 1), 64);
    const auto large = fragments(2, iprPattern(1800, 2), 904);
    const auto large2 = fragments(4, iprPattern(1800, 4), 904);
    const auto other = fragments(3, iprPattern(120, 3), 64);
    for (const auto* done : {&large, &large2}) {
        EXPECT_FALSE(feed((*done)[0]));
        EXPECT_TRUE(feed((*done)[1]));
    }
    EXPECT_FALSE(feed(small[0]));
    EXPECT_FALSE(feed(other[0]));
    EXPECT_LE(r.getPendingBytes(), 2000u);
    EXPECT_TRUE(feed(other[1]));
    EXPECT_TRUE(feed(small[1]));
    EXPECT_EQ(r.getRefusedFragments(), 0u);
    EXPECT_EQ(r.getPendingBytes(), 0u);
}

TEST(IPReassemblerTest, WhatCountsAsFragment) {
    struct Case {
        const char* what;
        std::vector<u_char> ip;
        bool fragmented;
    };
    auto v4 = [](uint16_t flags) {
        std::vector<u_char> ip(20, 0);
        ip[0] = 0x45;
        ip[6] = static_cast<u_char>(flags >> 8);
        ip[7] = static_cast<u_char>(flags);
        return ip;
    };
    std::vector<u_char> v6(40, 0);
    v6[0] = 0x60;
    v6[6] = 44;  // fragment header next
    const Case cases[] = {
        {"plain", v4(0), false},
        {"don't fragment", v4(0x4000), false},
        {"more fragments", v4(0x2000), true},
        {"offset only", v4(0x0001), true},
        {"DF and offset", v4(0x4001), true},
        {"IPv6", v6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u_char> ip = c.ip;
        DSSL_Pkt p{};
        p.ip_hdr = ip.data();
        EXPECT_EQ(IPReassembler::isFragmented(p), c.fragmented);
    }
    DSSL_Pkt none{};
    EXPECT_FALSE(IPReassembler::isFragmented(none));
    EXPECT_EQ(IPReassembler::getFragmentHashCode(none), 0u);
}
