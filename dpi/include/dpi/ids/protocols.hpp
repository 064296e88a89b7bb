// Protocol ids of every protocol in the engine's registration table, written once: the protocol
// files, the catalogue, the handler table and the tests use these names. The numbers are the ids
// the handlers and the stored configuration know; never renumber one.
//
// Names: k + the protocol's catalogue name in UpperCamelCase (kSsl is "ssl", kTds7 "tds7").
#pragma once

namespace dpi::ids {

enum Protocol : int {
    kAmqp = 9,
    kDhcp = 29,
    kDns = 32,
    kFtp = 45,
    kHttp = 67,
    kImap = 75,
    kIrc = 90,
    kJabber = 94,
    kLdap = 100,
    kMapi = 110,
    kMount = 118,
    kMysql = 126,
    kNfs = 131,
    kPop3 = 147,
    kPostgres = 150,
    kRadius = 158,
    kRpc = 167,
    kRtcp = 174,
    kRtp = 175,
    kSip = 182,
    kSmb = 185,
    kSmtp = 186,
    kSnmp = 190,
    kSsh = 198,
    kSsl = 199,
    kTds = 208,
    kTns = 213,
    kDiameter = 602,
    kSmpp = 738,
    kTds7 = 947,
    kModbus = 2822,
};

}  // namespace dpi::ids
