#include <qosmos/SmppProtocolHandler.hpp>

#include <dpi/ids/smpp.hpp>

namespace qosmos::handlers {

namespace smpp_handler_detail {

using namespace dpi::ids::smpp;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kContent, "smpp.content"},
    {0, kReceiver, "smpp.receiver"},
    {0, kSender, "smpp.sender"},
    {0, QMDPI_ATTR_END_OF_MESSAGE, "smpp.event"},
    {0, 0, nullptr},
};

}  // namespace smpp_handler_detail

const _TERM_ATTR_TUPLE* SmppProtocolHandler::getAttributeMappingTable() {
    return smpp_handler_detail::kTerms;
}

}  // namespace qosmos::handlers
