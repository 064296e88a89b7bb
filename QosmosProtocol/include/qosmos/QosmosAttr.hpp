// The two records the DPI plugin hands to every protocol handler call, and the
// small functions all handlers share to read an attribute.
#pragma once

#include <dpi/qmdpi.h>
#include <dssl/packet.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One attribute result of the engine. `value` points into the engine's result
// and is valid only while that result is dispatched: a handler keeps a copy.
struct QosmosAttrInfo {
    qmdpi_worker* worker = nullptr;
    const char* value = nullptr;
    std::int32_t protoId = 0;
    std::int32_t parentId = 0;
    std::int32_t attrId = 0;
    std::int32_t valueLen = 0;
    std::int32_t flags = 0;
    std::int32_t direction = 0;
    std::uint8_t dataType = 0;
    boost::posix_time::ptime time{boost::posix_time::not_a_date_time};
};

// Where a flow stands with STARTTLS: the SMTP extractor sets the first three
// steps, the DPI plugin the last.
enum class StartTlsState : std::int32_t {
    none = 0,
    commandSeen = 1,
    accepted = 2,  // reply 220
    refused = 3,
    handedBack = 4,  // the session went back to SSL/TLS detection
};

// The flow's packet context, one per DPI plugin instance.
struct FlowPacketContext {
    std::uint32_t packetCount = 0;
    bool fromClient = false;
    const char* data = nullptr;
    std::size_t length = 0;
    const DSSL_Pkt* packet = nullptr;
    boost::posix_time::ptime flowTime{boost::posix_time::not_a_date_time};
    boost::posix_time::ptime packetTime{boost::posix_time::not_a_date_time};
    bool inPacket = false;
    StartTlsState startTlsState = StartTlsState::none;
    std::uint8_t dpiDirection = 3;
};

// The key under which a request/reply handler keeps the extractor of an attribute.
int getExtractorKey(const QosmosAttrInfo& attr);
// The bytes as text, without a final NUL: in place, and as a string of its own.
std::string_view attrText(const char* value, std::size_t length);
std::string makeAttrString(const char* value, std::size_t length);
// The value as text by its data type (strings as they are, binary as lower-case hex,
// everything else as the engine formats it).
std::string getAttrValueAsString(const QosmosAttrInfo& attr);
// {int32 seconds, 4 bytes padding, int64 microseconds} since 1970.
boost::posix_time::ptime attrTimeToPtime(const char* value);
