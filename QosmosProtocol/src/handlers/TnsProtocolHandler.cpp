#include <qosmos/TnsProtocolHandler.hpp>

#include <dpi/ids/tns.hpp>

#include <new>

namespace qosmos::handlers {

const _TERM_ATTR_TUPLE* TnsProtocolHandler::getAttributeMappingTable() {
    namespace t = dpi::ids::tns;
    static const _TERM_ATTR_TUPLE table[] = {
        {0, t::kDbname, "tns.dbname"},
        {0, t::kClientHostname, "tns.client-hostname"},
        {0, t::kClientOs, "tns.client-os"},
        {0, t::kClientProgramName, "tns.client-program-name"},
        {0, t::kClientProgramPath, "tns.client-program-path"},
        {0, t::kLogin, "tns.login"},
        {0, t::kPassword, "tns.password"},
        {0, t::kQuery, "tns.query"},
        {0, t::kResultRowCount, "database.result-row-count"},
        {0, t::kSqlErrorCode, "database.sql-error-code"},
        {0, t::kServerHostname, "tns.server-hostname"},
        {0, t::kServerOs, "tns.server-os"},
        {0, t::kVersion, "tns.version"},
        {0, t::kMtu, "tns.mtu"},
        {0, 617, "tns.event"},
        {0, 0, nullptr},
    };
    return table;
}

void TnsProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    Family::setVocabulary(vocabulary);
    const TermRef query = vocabulary.findTerm("tns.query");
    if (query == ferrowind::Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException("tns.query");
    TnsTermExtractor::m_query_term_ref = query;
}

bool TnsTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    namespace t = dpi::ids::tns;
    if (attr->attrId == t::kSqlErrorCode || attr->attrId == t::kResultRowCount) {
        // An answer's figures count only in a turn that already holds something.
        if (m_attr_count == 0) return false;
        return SqlTermExtractor<dbvoracle>::processEvent(attr, ctx);
    }
    if (attr->attrId != t::kQuery) return SqlTermExtractor<dbvoracle>::processEvent(attr, ctx);
    if (!m_bind_context) {
        m_bind_context.reset(new (std::nothrow) tns_ctx);
        if (!m_bind_context) return false;
        tns_ctx_init(*m_bind_context);
    }
    std::string query;
    if (!cleanseQueryString(attr, query)) {
        LOG4CPLUS_ERROR(m_logger,
                        "TnsTermExtractor::processEvent Failed to clean query string "
                            << (attr->value && attr->valueLen > 0
                                    ? makeAttrString(attr->value, static_cast<std::size_t>(attr->valueLen))
                                    : std::string()));
        return false;
    }
    LOG4CPLUS_DEBUG(m_logger,
                    "TnsTermExtractor::processEvent before tns_query_sub_bind_vars_string with query "
                        << query << " of length " << query.size());
    std::size_t length = 0;
    const auto substituted =
        tns_query_sub_bind_vars_string(*m_bind_context, query.data(), query.size(), length);
    LOG4CPLUS_DEBUG(m_logger, "TnsTermExtractor::processEvent before parseQuery ");
    parseQuery(query);
    LOG4CPLUS_DEBUG(m_logger, "TnsTermExtractor::processEvent after parseQuery ");
    if (m_event) {
        const TermRef term = m_query_term_ref.load(std::memory_order_relaxed);
        if (substituted)
            m_event->setString(term, substituted->data(), length);
        else
            m_event->setString(term, query.data(), query.size());
    }
    ++m_attr_count;
    return true;
}

}  // namespace qosmos::handlers
