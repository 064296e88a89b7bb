#include <qosmos/IRCProtocolHandler.hpp>

#include <dpi/ids/irc.hpp>

namespace qosmos::handlers {

namespace irc_handler_detail {

using namespace dpi::ids::irc;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kChannel, "irc.channel"},
    {0, kFileId, "irc.file-id"},
    {0, kFilename, "irc.filename"},
    {0, kLogin, "irc.login"},
    {0, kLoginServer, "irc.login-server"},
    {0, kMessage, "irc.message"},
    {0, kChannelName, "irc.channel-name"},
    {0, kModeStatus, "irc.mode-status"},
    {0, kNickName, "irc.nick-name"},
    {0, kReceiver, "irc.receiver"},
    {0, kSender, "irc.sender"},
    {0, kServer, "irc.server"},
    {0, kEvent525, "irc.event"},
    {0, QMDPI_ATTR_END_OF_MESSAGE, "irc.event"},
    {0, 0, nullptr},
};

}  // namespace irc_handler_detail

const _TERM_ATTR_TUPLE* IRCProtocolHandler::getAttributeMappingTable() { return irc_handler_detail::kTerms; }

void IRCProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(dpi::ids::irc::kProtocol, getAttributeMappingTable(), vocabulary);
}

}  // namespace qosmos::handlers
