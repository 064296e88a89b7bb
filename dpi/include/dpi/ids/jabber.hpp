// XMPP (protocol 94, "jabber"): its attribute ids, written once for the dissector, the catalogue,
// the handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase (attribute "contact_login" is kContactLogin).
// Per top-level element of a stream (the stream's opening, SASL elements, stanzas) the dissector
// reports, in this order: kEvent614 (the element's name), kEvent538 (its type; a SASL auth's
// mechanism), kSender (from), kReceiver (to), kMessage (a message's body), kLogin (the JID a bind
// result gives), kUserAgent, kVersion and kClientOs (a software version answer), then the end mark.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::jabber {

inline constexpr int kProtocol = kJabber;

enum Attribute : int {
    kNickname = 1,
    kClientOs = 3,
    kFileChunkSid = 4,
    kCallDuration = 521,
    kCallee = 523,
    kCaller = 524,
    kContactLogin = 528,
    kContactStatus = 529,
    kMessageEncoding = 537,
    kEvent538 = 538,
    kFileSender = 539,
    kFileReceiver = 540,
    kFilename = 541,
    kFileSize = 542,
    kLogin = 550,
    kMessage = 552,
    kReceiver = 585,
    kSender = 600,
    kVersion = 608,
    kEvent614 = 614,
    kFileChunkLength = 619,
    kFileChunkNumber = 620,
    kFileChunkContent = 622,
    kUserAgent = 626,
    kContactName = 640,
    kCallId = 660,
    kCallerAddress = 705,
    kCalleeAddress = 706,
    kCallerPort = 707,
    kCalleePort = 708,
    kStartTime = 709,
    kFileSid = 740,
};

}  // namespace dpi::ids::jabber
