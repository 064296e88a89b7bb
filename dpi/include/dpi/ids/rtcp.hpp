// RTCP (protocol 174): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase. Per packet of a compound datagram the
// dissector reports kPacketType, then kSsrc (the sender's, which opens the handler's event);
// a sender report adds kSrNtpTsMsw, kSrNtpTsLsw, kSrRtpTs, kSrPktCount, kSrOctetCount and per
// report block kSrBlockSsrc, kSrFcnlost, kSrCumlost, kSrHighestseqnum, kSrJitter, kSrLsr, kSrDlsr;
// a receiver report per block the kRr* attributes in the same order; a source description per
// chunk kSsrc and its items (kSdesCname, kSdesName, ...). The end mark closes the datagram.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::rtcp {

inline constexpr int kProtocol = kRtcp;

enum Attribute : int {
    kSdesCname = 1,
    kSdesEmail = 2,
    kSdesPhone = 3,
    kSdesLoc = 4,
    kSdesTool = 5,
    kSdesNote = 6,
    kPacketType = 7,
    kRrJitter = 8,
    kRrCumlost = 9,
    kRrBlockSsrc = 10,
    kSsrc = 11,
    kSrRtpTs = 15,
    kSrPktCount = 16,
    kSrOctetCount = 17,
    kSrBlockSsrc = 19,
    kSrFcnlost = 20,
    kSrCumlost = 21,
    kSrHighestseqnum = 22,
    kSrJitter = 23,
    kSrLsr = 24,
    kSrDlsr = 25,
    kRrFcnlost = 28,
    kRrHighestseqnum = 29,
    kRrLsr = 30,
    kRrDlsr = 31,
    kEvent32 = 32,
    kEvent33 = 33,
    kSrNtpTsMsw = 34,
    kSrNtpTsLsw = 35,
    kSdesName = 577,
};

}  // namespace dpi::ids::rtcp
