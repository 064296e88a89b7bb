#include <qosmos/SSHProtocolHandler.hpp>

#include <dpi/ids/ssh.hpp>

#include <cstring>

namespace qosmos::handlers {

namespace ssh_handler_detail {

using namespace dpi::ids::ssh;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kResponseTime, "ssh.response-time"},
    {0, 617, "ssh.event"},
    {0, 0, nullptr},
};

}  // namespace ssh_handler_detail

// The response time is a time span {32-bit seconds, 4 bytes, 32-bit microseconds}: taken as
// microseconds, modulo 2^32.
bool SSHTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    if (attr->attrId != dpi::ids::ssh::kResponseTime) return TermExtractor::processEvent(attr, ctx);
    return insertSpanMicros(attr);
}

const _TERM_ATTR_TUPLE* SSHProtocolHandler::getAttributeMappingTable() { return ssh_handler_detail::kTerms; }

}  // namespace qosmos::handlers
