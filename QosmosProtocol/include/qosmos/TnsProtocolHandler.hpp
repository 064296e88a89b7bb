// The Oracle TNS handler: SQL turns in the oracle dialect whose "tns.query" has
// the flow's bind variables put in place (TnsBindVariables.hpp); the SQL
// analysis still reads the query as sent.
#pragma once

#include <qosmos/SqlProtocolHandler.hpp>
#include <qosmos/TnsBindVariables.hpp>

#include <atomic>
#include <memory>

namespace qosmos::handlers {

class TnsTermExtractor : public SqlTermExtractor<dbvoracle> {
public:
    using SqlTermExtractor<dbvoracle>::SqlTermExtractor;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;

    // The flow's variables: made at its first query, kept across turns (init
    // leaves it alone), released with the extractor.
    std::unique_ptr<tns_ctx> m_bind_context;

    // "tns.query", written at configuration, read by the processing threads.
    static inline std::atomic<TermRef> m_query_term_ref{0};
};

class TnsProtocolHandler : public SqlProtocolHandler<TnsProtocolHandler, 213, dbvoracle, TnsTermExtractor> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    // The table's terms and "tns.query" (UnknownTermException when missing); the
    // two SQL terms' references are the ones the other SQL handlers set.
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
