// SMB: one "smb.event" per request and its response, paired by the message id
// (attribute 14); an id of 0 pairs nothing.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

#include <string>

namespace qosmos::handlers {

class SMBProtocolHandler
    : public IndexedHierarchicalProtocolHandler<SMBProtocolHandler, 185, 14, IndexedTermExtractor> {
public:
    using Family = IndexedHierarchicalProtocolHandler<SMBProtocolHandler, 185, 14, IndexedTermExtractor>;
    explicit SMBProtocolHandler(unsigned maxStored = 10) : Family(maxStored) {}

    std::string extractIndex(const QosmosAttrInfo* attr) const override;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
