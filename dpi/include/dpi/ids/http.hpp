// HTTP (protocol 67): its attribute ids, written once for the dissector, the catalogue, the
// handler and the tests.
//
// Names: k + the catalogue name in UpperCamelCase (attribute "first_line" is kFirstLine).
// Per transaction the dissector reports the request (kMessageStart, kFirstLine, kMethod, kUri,
// kUriStem, kVersion, the kHeaderName/kHeaderValue pairs with the values some headers also get
// as attributes of their own, the body as kContent and, for a multipart body, kPartStart,
// kPartHeaderName/kPartHeaderValue, kPartFilename, kPartContent and kFileEnd per part), then the
// response (kMessageStart, kFirstLine, kStatus, its headers, kMimeType, kFileName, the decoded
// body as kContent, kFileEnd), then the end mark in the client's direction.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::http {

inline constexpr int kProtocol = kHttp;

enum Attribute : int {
    kMessageStart = 1,
    kReferer = 4,
    kUriPath = 5,
    kMimeType = 11,
    kForwardAddr = 13,
    kProxyLogin = 15,
    kCookie = 21,
    kStatus = 22,
    kContentLength = 27,
    kFileName = 29,
    kHeaderName = 34,
    kHeaderValue = 35,
    kFirstLine = 36,
    kPartStart = 37,
    kPartContent = 39,
    kPartFilename = 40,
    kPartHeaderName = 42,
    kPartHeaderValue = 43,
    kHost = 66,
    kAuthuser = 78,
    kFileEnd = 80,
    kUri = 82,
    kUriStem = 85,
    kAcceptLanguage = 99,
    kContentLanguage = 100,
    kPragma = 101,
    kCacheControl = 102,
    kExpires = 103,
    kAge = 104,
    kEtag = 105,
    kAuxText = 108,
    kContent = 530,
    kDate = 532,
    kMethod = 555,
    kVersion = 608,
    kUserAgent = 626,
    kNtlmDomain = 786,
    kNtlmUser = 787,
    kNtlmWorkstation = 788,
};

}  // namespace dpi::ids::http
