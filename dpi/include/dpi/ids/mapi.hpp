// MAPI (protocol 110): its attribute ids, written once for the catalogue, the handler's term table
// and the tests. The engine only classifies MAPI (no dissector: no Debian peer speaks it), so no
// order of report is promised.
//
// Names: k + the catalogue name in UpperCamelCase (attribute "sender_alias" is kSenderAlias).
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::mapi {

inline constexpr int kProtocol = kMapi;

enum Attribute : int {
    kHost = 1,
    kDomain = 2,
    kAuthtype = 3,
    kSize = 7,
    kMsgSensibility = 8,
    kAppointmentLocation = 10,
    kEmailType = 11,
    kAction = 512,
    kAttachFilename = 516,
    kAttachSize = 519,
    kContent = 530,
    kDate = 532,
    kLogin = 550,
    kMsglistReceiver = 569,
    kMsglistReceiverEmail = 571,
    kMsglistSender = 572,
    kMsglistSize = 575,
    kMsglistSubject = 576,
    kReceiver = 585,
    kReceiverAlias = 586,
    kReceiverEmail = 593,
    kSender = 600,
    kSenderAlias = 601,
    kSenderEmail = 602,
    kSubject = 607,
    kContactAlias = 615,
    kContactEmail = 616,
    kLoginServer = 641,
    kImportance = 681,
};

}  // namespace dpi::ids::mapi
