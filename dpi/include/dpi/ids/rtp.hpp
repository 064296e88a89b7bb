// RTP (protocol 175): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase. Per packet the dissector reports, in this
// order: when the stream (its synchronisation source) is new to the direction, kSsrc, kCodecIndex
// and kCodecName; then kSnumber, kTimestamp, kLost, kUnseq, kMosSession, kRfactor and, when asked
// for, kPayloadData. At the flow's end, per stream (and mid-flow for a stream silent past its
// idle time whose place a new source takes, before that packet's own attributes): kEndSession,
// kSessionDuration, kLost, kUnseq, kMosSession, kRfactor and the end mark; kSsrc, kCodecIndex
// and kCodecName come after kEndSession only for a stream other than the direction's latest.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::rtp {

inline constexpr int kProtocol = kRtp;

enum Attribute : int {
    kLost = 2,
    kUnseq = 3,
    kSsrc = 5,
    kTimestamp = 6,
    kMosSession = 8,
    kRfactor = 9,
    kSnumber = 10,
    kCodecName = 11,
    kPayloadData = 12,
    kEndSession = 13,
    kCodecIndex = 14,
    kSessionDuration = 17,
    kEvent798 = 798,
};

}  // namespace dpi::ids::rtp
