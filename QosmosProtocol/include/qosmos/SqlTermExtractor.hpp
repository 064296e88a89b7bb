// The extractor of the SQL protocols: the term table's terms, then, when a
// stream wants them, the statement kinds and tables of each query (attribute 581).
#pragma once

#include <qosmos/QosmosAttr.hpp>
#include <qosmos/SqlParser.hpp>
#include <qosmos/SqlTermExtractorBase.hpp>

#include <ferrowind/EventValidator.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace qosmos::handlers {

// The attribute that carries the query text in every SQL protocol, and the login's password.
inline constexpr std::int32_t kSqlQueryAttribute = 581;
inline constexpr std::int32_t kSqlPasswordAttribute = 578;

template <gsp_dbvendor SQL_DIALECT>
class SqlTermExtractor : public SqlTermExtractorBase {
public:
    explicit SqlTermExtractor(const AttrTermMap& map)
        : SqlTermExtractorBase(map), m_logger(log4cplus::Logger::getInstance("stream.SqlTermExtractor")) {}

    void init(ferrowind::EventPtr event) override {
        SqlTermExtractorBase::init(std::move(event));
        m_row_count_set = false;
        m_row_count = 0;
    }

    void finishEvent(const ferrowind::FlowTerms& flowTerms) override {
        if (m_row_count_set && m_event)
            m_event->insert(m_row_count_term_ref, static_cast<unsigned>(m_row_count));
        SqlTermExtractorBase::finishEvent(flowTerms);
    }

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override {
        // A captured password goes into events only for a stream that asks for it.
        if (attr->attrId == kSqlPasswordAttribute && !m_password_wanted.load(std::memory_order_relaxed))
            return false;
        const bool found = SqlTermExtractorBase::processEvent(attr, ctx);
        if (attr->attrId != kSqlQueryAttribute || !m_event) return found;
        std::string query;
        if (!cleanseQueryString(attr, query)) {
            LOG4CPLUS_ERROR(m_logger, "SqlTermExtractor::processEvent Failed to clean query string "
                                          << (attr->value ? makeAttrString(attr->value, valueLength(attr))
                                                          : std::string()));
            return found;
        }
        parseQuery(query);
        return found;
    }

    // Valid UTF-8 as it is (less a final NUL); otherwise with every bad
    // sequence replaced by U+FFFD. False for a value that is missing.
    bool cleanseQueryString(const QosmosAttrInfo* attr, std::string& query) {
        try {
            if (!attr->value || attr->valueLen < 0) return false;
            const std::size_t length = valueLength(attr);
            std::size_t valid = 0;
            if (ferrowind::EventValidator::isValidUTF8(attr->value, length, &valid)) {
                query = makeAttrString(attr->value, length);
                return true;
            }
            LOG4CPLUS_DEBUG(m_logger, "SqlTermExtractor::cleanseQueryString with query string "
                                          << makeAttrString(attr->value, length) << " of length " << length);
            const std::size_t size = ferrowind::EventValidator::getCleansedUTF8Length(attr->value, length);
            std::unique_ptr<char[]> buffer(new char[size]);
            std::size_t written = 0;
            ferrowind::EventValidator::cleanseUTF8_TEMP(attr->value, length, buffer.get(), &written);
            LOG4CPLUS_DEBUG(m_logger, "SqlTermExtractor::cleanseQueryString finished cleansing query. "
                                          << " Resulting query is of length " << written);
            query.assign(buffer.get(), written);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // With analysis on: every table, then every statement kind, as one more value each.
    void parseQuery(const std::string& query) {
        if (!m_parse_sql.load(std::memory_order_relaxed) || !m_event) return;
        std::set<std::string> tables, types;
        m_parser.parse(query, tables, types);
        const TermRef tablesRef = m_affected_tables_term_ref.load(std::memory_order_relaxed);
        const TermRef typesRef = m_sql_statement_type_term_ref.load(std::memory_order_relaxed);
        for (const std::string& table : tables) m_event->setString(tablesRef, table);
        for (const std::string& type : types) m_event->setString(typesRef, type);
    }

    // Written on the configuration path (SqlProtocolHandler::setOwnSwitches).
    static inline std::atomic<bool> m_password_wanted{false};

    bool m_row_count_set = false;
    std::uint32_t m_row_count = 0;
    TermRef m_row_count_term_ref = ferrowind::Vocabulary::UNDEFINED_TERM_REF;
    SqlParser m_parser{SQL_DIALECT};
    log4cplus::Logger m_logger;

private:
    static std::size_t valueLength(const QosmosAttrInfo* attr) {
        return attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0;
    }
};

}  // namespace qosmos::handlers
