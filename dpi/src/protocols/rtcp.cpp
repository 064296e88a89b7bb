// RTCP over UDP, version 2: compound datagrams of sender and receiver reports, source
// descriptions, goodbyes and application packets. RTCP is the stronger of the voice probes: a
// compound packet opens with a sender or receiver report, and the lengths of its packets add up
// to the datagram; well-formed packets that open otherwise leave the verdict to later datagrams.
// Each packet (each source description chunk, each goodbye source) opens with
// its source, which starts the handler's event, then its packet type and fields; the end mark
// closes the datagram. A flow to or from an endpoint that a call's SDP announced for RTCP is
// taken from its first version-2 datagram, whatever packet opens it (media_table.hpp).
#include "media_table.hpp"

#include <dpi/ids/rtcp.hpp>
#include <dpi/protocol.hpp>

namespace dpi::rtcp {

using namespace ids::rtcp;

namespace {

constexpr int kMaxPackets = 16;  // per compound datagram

ProbeVerdict probe(const Packet& p) {
    if (p.size >= 8 && (p.reader().peek(0) >> 6) == 2 && media::announced(p, media::Kind::rtcp))
        return ProbeVerdict::yes;
    Reader r = p.reader();
    bool report = false;
    for (int packets = 0; r.remaining(); ++packets) {
        if (packets == kMaxPackets || r.remaining() < 4) return ProbeVerdict::no;
        uint8_t first = r.u8(), type = r.u8();
        size_t words = r.be16();
        if ((first >> 6) != 2 || type < 192 || type > 213 || words * 4 > r.remaining())
            return ProbeVerdict::no;
        if (packets == 0) report = type == 200 || type == 201;
        r.skip(words * 4);
    }
    if (!p.size) return ProbeVerdict::no;
    // Well-formed packets that open with no report (some agents send an application packet or a
    // source description first) are not enough by themselves: the flow's next datagrams tell, or
    // a call's SDP announces it meanwhile.
    if (!report) return p.clientPort >= 1024 && p.serverPort >= 1024 ? ProbeVerdict::more : ProbeVerdict::no;
    return ProbeVerdict::yes;
}

struct BlockIds {
    int ssrc, fcnlost, cumlost, highest, jitter, lsr, dlsr;
};
constexpr BlockIds kSrBlock{kSrBlockSsrc, kSrFcnlost, kSrCumlost, kSrHighestseqnum,
                            kSrJitter,    kSrLsr,     kSrDlsr};
constexpr BlockIds kRrBlock{kRrBlockSsrc, kRrFcnlost, kRrCumlost, kRrHighestseqnum,
                            kRrJitter,    kRrLsr,     kRrDlsr};

void opening(AttrSink& sink, uint32_t ssrc, uint8_t type) {
    sink.u32(kSsrc, ssrc);
    sink.add(kPacketType, &type, 1);
}

bool reportBlocks(Reader& r, unsigned count, const BlockIds& ids, AttrSink& sink) {
    for (unsigned i = 0; i < count; ++i) {
        uint32_t ssrc = r.be32();
        uint8_t fraction = r.u8();
        uint32_t cumulative = uint32_t{r.u8()} << 16 | r.be16();
        uint32_t highest = r.be32(), jitter = r.be32(), lsr = r.be32(), dlsr = r.be32();
        if (!r.ok()) return false;
        sink.u32(ids.ssrc, ssrc);
        sink.add(ids.fcnlost, &fraction, 1);
        sink.u32(ids.cumlost, cumulative);
        sink.u32(ids.highest, highest);
        sink.u32(ids.jitter, jitter);
        sink.u32(ids.lsr, lsr);
        sink.u32(ids.dlsr, dlsr);
    }
    return true;
}

int sdesAttribute(unsigned item) {
    switch (item) {
        case 1:
            return kSdesCname;
        case 2:
            return kSdesName;
        case 3:
            return kSdesEmail;
        case 4:
            return kSdesPhone;
        case 5:
            return kSdesLoc;
        case 6:
            return kSdesTool;
        case 7:
            return kSdesNote;
        default:
            return 0;  // private extensions and unknown items are skipped
    }
}

bool sourceDescription(Reader& r, unsigned chunks, AttrSink& sink) {
    for (unsigned c = 0; c < chunks; ++c) {
        size_t start = r.remaining();
        uint32_t ssrc = r.be32();
        if (!r.ok()) return false;
        opening(sink, ssrc, 202);
        // Items up to the end item; each item's length bounds it, the packet bounds the chunk.
        for (;;) {
            uint8_t item = r.u8();
            if (!r.ok()) return false;
            if (item == 0) break;
            uint8_t length = r.u8();
            Reader text = r.window(length);
            if (!r.skip(length)) return false;
            if (int id = sdesAttribute(item)) sink.bytes(id, text.data(), length);
        }
        size_t used = start - r.remaining();
        if (used % 4) r.skip(4 - used % 4);  // the chunk pads to a word
        if (!r.ok()) return false;
    }
    return true;
}

DissectStatus dissect(void*, const Packet& p, AttrSink& sink) {
    Reader r = p.reader();
    for (int packets = 0; r.remaining() && packets < kMaxPackets; ++packets) {
        uint8_t first = r.u8(), type = r.u8();
        size_t length = size_t{r.be16()} * 4;
        Reader body = r.window(length);
        if (!r.skip(length) || (first >> 6) != 2) {
            sink.malformed();
            break;
        }
        if (first & 0x20 && length) {  // padding counts in the length; its count is the last byte
            int pad = body.peek(length - 1);
            if (pad <= 0 || static_cast<size_t>(pad) > length) {
                sink.malformed();
                break;
            }
            body = body.window(length - static_cast<size_t>(pad));
        }
        unsigned count = first & 0x1f;
        bool ok = true;
        if (type == 200) {
            uint32_t ssrc = body.be32(), msw = body.be32(), lsw = body.be32();
            uint32_t rtpTs = body.be32(), packetCount = body.be32(), octets = body.be32();
            if ((ok = body.ok())) {
                opening(sink, ssrc, type);
                sink.u32(kSrNtpTsMsw, msw);
                sink.u32(kSrNtpTsLsw, lsw);
                sink.u32(kSrRtpTs, rtpTs);
                sink.u32(kSrPktCount, packetCount);
                sink.u32(kSrOctetCount, octets);
                ok = reportBlocks(body, count, kSrBlock, sink);
            }
        } else if (type == 201) {
            uint32_t ssrc = body.be32();
            if ((ok = body.ok())) {
                opening(sink, ssrc, type);
                ok = reportBlocks(body, count, kRrBlock, sink);
            }
        } else if (type == 202) {
            ok = sourceDescription(body, count, sink);
        } else if (type == 203) {
            for (unsigned i = 0; i < count && ok; ++i) {
                uint32_t ssrc = body.be32();
                if ((ok = body.ok())) opening(sink, ssrc, type);
            }
        } else {
            uint32_t ssrc = body.be32();
            if (body.ok()) opening(sink, ssrc, type);
        }
        if (!ok) sink.malformed();
    }
    sink.end();
    return DissectStatus::more;
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol, .name = "rtcp", .transports = kUdp, .probe = probe, .dissect = dissect};
}

}  // namespace dpi::rtcp
