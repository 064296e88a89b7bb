#include <qosmos/SMBProtocolHandler.hpp>

#include <dpi/ids/smb.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qosmos::handlers {

namespace smb_handler_detail {

namespace ids = dpi::ids::smb;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, ids::kCommand, "smb.command"},
    {0, ids::kLogin, "smb.login"},
    {0, ids::kFilename, "smb.filename"},
    {0, ids::kFilesize, "smb.filesize"},
    {0, ids::kDialect, "smb.dialect"},
    {0, ids::kDomain, "smb.domain"},
    {0, ids::kNativeOs, "smb.native-os"},
    {0, ids::kNtStatus, "smb.nt-status"},
    {0, ids::kPath, "smb.path"},
    {0, ids::kSearchAttributes, "smb.search-attributes"},
    {0, ids::kSearchPattern, "smb.search-pattern"},
    {0, ids::kService, "smb.service"},
    {0, ids::kUserId, "smb.user-id"},
    {0, ids::kTransactionMarker, "smb.event"},
    {0, 617, "smb.event"},
    {0, 0, nullptr},
};

}  // namespace smb_handler_detail

std::string SMBProtocolHandler::extractIndex(const QosmosAttrInfo* attr) const {
    // Up to eight bytes, never past the value: a shorter one is read as far as it goes.
    std::uint64_t id = 0;
    if (attr->value && attr->valueLen > 0)
        std::memcpy(&id, attr->value, std::min<std::size_t>(8, static_cast<std::size_t>(attr->valueLen)));
    return id == 0 ? std::string() : getAttrValueAsString(*attr);
}

const _TERM_ATTR_TUPLE* SMBProtocolHandler::getAttributeMappingTable() { return smb_handler_detail::kTerms; }

void SMBProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(185, getAttributeMappingTable(), vocabulary);
}

}  // namespace qosmos::handlers
