// DNS: one "dns.event" per transaction, the query and its response paired by
// their transaction id; TXT strings read from the raw response.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

#include <cstdint>
#include <set>
#include <string>

namespace qosmos::handlers {

class DnsTermExtractor : public IndexedTermExtractor {
public:
    using IndexedTermExtractor::IndexedTermExtractor;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;

    static const char* getReplyCodeString(unsigned code);
    // The name of a query type; its decimal digits when it has none.
    static std::string getQueryTypeString(std::uint32_t type);

    static bool decodeDNSResponseHeader(const char* msg, unsigned len, std::uint16_t& id,
                                        std::uint16_t& questions, std::uint16_t& answers);
    bool decodeDnsTxtValues(const char* msg, unsigned len, const std::uint16_t& questions,
                            const std::uint16_t& answers, const TermRef& term);
    static bool skipQuestionSection(const char* p, unsigned avail, std::uint16_t count, unsigned& total);
    bool decodeAnswerSection(const char* p, unsigned avail, std::uint16_t count, const TermRef& term);
    bool decodeStrings(const char* p, unsigned len, const TermRef& term);
    static bool skipDNSName(const char* p, unsigned avail, unsigned& length);

    std::int32_t m_message_type = 0;

    static inline std::atomic<TermRef> m_reply_code_id_term_ref{0};
    static inline std::atomic<TermRef> m_reply_txt_vals_term_ref{0};
};

class DnsProtocolHandler
    : public IndexedHierarchicalProtocolHandler<DnsProtocolHandler, 32, 6, DnsTermExtractor> {
public:
    using Family = IndexedHierarchicalProtocolHandler<DnsProtocolHandler, 32, 6, DnsTermExtractor>;
    explicit DnsProtocolHandler(unsigned maxStored = 10) : Family(maxStored) {}

    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;
    std::string extractIndex(const QosmosAttrInfo* attr) const override;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
