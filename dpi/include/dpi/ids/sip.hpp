// SIP (protocol 182): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase. Message attributes have the parent kMessage,
// call attributes kCall, SDP media members kMedia (the catalogue's parents). Per message the
// dissector reports: kMethod, kUri, kUserId (a request) or kReplyCode, kReason (a reply); then
// kFrom, kCallerNickname, kFromTag, kCallerDomain, kTo, kCalleeNickname, kToTag, kCalleeDomain,
// kRequestCallId, kCseq, kUserAgent, kServerAgent, kMimeType, the other headers with an
// attribute (kVia, kContact, kSubject, ...) in the message's order, and in an INVITE transaction
// kCallerUserAgent/kCallerServerAgent (the INVITE) or kCalleeUserAgent/kCalleeServerAgent (its
// replies); an SDP body adds kConnectionInfoNetType, kConnectionInfoAddrType, kConnectionInfoAddr
// or kConnectionInfoAddrV6, and per media description kMedia, kMediaAttrPort, kMediaAttrAddr or
// kMediaAttrAddrV6, then per format kMediaAttrType, kMediaAttrEncoding, kMediaAttrRate,
// kMediaAttrChannel, and kMediaAttrValue per
// other attribute line; the end mark (617, flag 2) closes the message. A call that ends (BYE,
// CANCEL, a final error reply, or the flow's end: "TIMEOUT") reports kCallId, kCaller, kCallee,
// kStartTime, the media of its offer and answer, kSetupDelay, kTimeBeforeSpk, kCallDuration,
// kSessionDuration and kEndStatus, in the direction of its INVITE, closed by kCall with flag 2; a
// stale call that gives its place to a new INVITE is reported so before that INVITE's attributes.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::sip {

inline constexpr int kProtocol = kSip;

enum Attribute : int {
    kConfcallCaller = 1,
    kConfcallCallee = 2,
    kMimeType = 4,
    kReplyCode = 7,
    kCallId = 8,
    kSessionDuration = 9,
    kSetupDelay = 14,
    kReason = 15,
    kCseq = 16,
    kTimeBeforeSpk = 17,
    kVia = 18,
    kContact = 19,
    kUri = 20,
    kRecordRoute = 21,
    kPAssertedId = 22,
    kRemotePartyId = 23,
    kMessage = 24,
    kCallerNickname = 29,
    kCalleeNickname = 30,
    kConnectionInfoAddr = 32,
    kConnectionInfoAddrType = 33,
    kConnectionInfoNetType = 34,
    kUserId = 36,
    kCallerDomain = 38,
    kCalleeDomain = 40,
    kCallerUserAgent = 43,
    kCalleeUserAgent = 44,
    kCallerServerAgent = 45,
    kCalleeServerAgent = 46,
    kServerAgent = 47,
    kFrom = 48,
    kTo = 49,
    kRequestCallId = 50,
    kCallerE164 = 51,
    kCalleeE164 = 52,
    kConnectionInfoAddrV6 = 53,
    kFromTag = 54,
    kToTag = 55,
    kCallerUserPhone = 56,
    kCalleeUserPhone = 57,
    kDate = 58,
    kProxyAuthorization = 59,
    kWwwAuthenticate = 60,
    kAlertInfo = 61,
    kCallInfo = 62,
    kAcceptLanguage = 63,
    kCallDuration = 521,
    kCall = 522,
    kCallee = 523,
    kCaller = 524,
    kMedia = 551,
    kMethod = 555,
    kSubject = 607,
    kUserAgent = 626,
    kMediaAttrType = 663,
    kMediaAttrEncoding = 664,
    kMediaAttrRate = 665,
    kMediaAttrParam = 666,
    kMediaAttrLabel = 667,
    kMediaAttrAddr = 668,
    kMediaAttrPort = 669,
    kMediaAttrChannel = 670,
    kMediaAttrValue = 671,
    kMediaType = 697,
    kDataPort = 698,
    kMediaProto = 699,
    kMediaFormat = 700,
    kCallerAddr = 705,
    kCalleeAddr = 706,
    kCallerPort = 707,
    kCalleePort = 708,
    kStartTime = 709,
    kEndStatus = 710,
    kMediaAttrAddrV6 = 742,
    kCallerAddrV6 = 743,
    kCalleeAddrV6 = 744,
};

}  // namespace dpi::ids::sip
