#include <qosmos/MAPIProtocolHandler.hpp>

#include <dpi/ids/mapi.hpp>

namespace qosmos::handlers {

namespace mapi_handler_detail {

using namespace dpi::ids::mapi;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kLogin, "email.login"},
    {0, kLoginServer, "email.login-server"},
    {0, kHost, "mapi.host"},
    {0, kDomain, "mapi.domain"},
    {0, kAuthtype, "mapi.authtype"},
    {0, kAction, "email.action"},
    {0, kSubject, "email.subject"},
    {0, kContent, "email.content"},
    {0, kImportance, "email.importance"},
    {0, kMsgSensibility, "mapi.msg-sensibility"},
    {0, kAppointmentLocation, "mapi.appoinment-location"},
    {0, kDate, "mapi.date"},
    {0, kSize, "mapi.size"},
    {0, kEmailType, "mapi.email-type"},
    {0, kSender, "email.sender"},
    {0, kSenderAlias, "email.sender-alias"},
    {0, kSenderEmail, "email.sender-email"},
    {0, kReceiver, "email.receiver"},
    {0, kReceiverAlias, "email.receiver-alias"},
    {0, kReceiverEmail, "email.receiver-email"},
    {0, kAttachFilename, "email.attach-filename"},
    {0, kAttachSize, "email.attach-size"},
    {0, kMsglistSender, "email.msglist-sender"},
    {0, kMsglistSubject, "email.msglist-subject"},
    {0, kMsglistSize, "email.msglist-size"},
    {0, kMsglistReceiver, "email.msglist-receiver"},
    {0, kMsglistReceiverEmail, "email.msglist-receiver-email"},
    {0, kContactEmail, "email.contact-email"},
    {0, kContactAlias, "email.contact-alias"},
    {0, QMDPI_ATTR_END_OF_MESSAGE, "mapi.event"},
    {0, 0, nullptr},
};

}  // namespace mapi_handler_detail

const _TERM_ATTR_TUPLE* MAPIProtocolHandler::getAttributeMappingTable() {
    return mapi_handler_detail::kTerms;
}

}  // namespace qosmos::handlers
