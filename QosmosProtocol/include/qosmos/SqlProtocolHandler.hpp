// The SQL protocols' handlers: flow-direction turns whose extractor analyses
// each query; MySQL and PostgreSQL need nothing beyond their term tables, TDS
// sums the row counts of a turn into one value.
#pragma once

#include <qosmos/FlowDirectionProtocolHandler.hpp>
#include <qosmos/SqlTermExtractor.hpp>

#include <cstring>

namespace qosmos::handlers {

template <class T, int id, gsp_dbvendor dialect, class Extractor>
class SqlProtocolHandler : public FlowDirectionProtocolHandler<T, id, Extractor> {
public:
    using Family = FlowDirectionProtocolHandler<T, id, Extractor>;

    // The table's terms, then "sql.affected-tables" and "sql.statement-type".
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary) {
        Family::setVocabulary(vocabulary);
        SqlTermExtractorBase::setSqlVocabulary(vocabulary);
    }

    // After the enable switch: analysis on when a stream wants one of the SQL terms; the
    // password term only when a stream wants it.
    static void setOwnSwitches(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& wanted) {
        SqlTermExtractorBase::setSqlSwitch(vocabulary, wanted);
        const auto& map = Family::m_term_map;
        auto password = map.find({id, kSqlPasswordAttribute});
        Extractor::m_password_wanted = password != map.end() && wanted.count(password->second) != 0;
    }
};

class MySqlProtocolHandler
    : public SqlProtocolHandler<MySqlProtocolHandler, 126, dbvmysql, SqlTermExtractor<dbvmysql>> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
};

class PostgresProtocolHandler : public SqlProtocolHandler<PostgresProtocolHandler, 150, dbvpostgresql,
                                                          SqlTermExtractor<dbvpostgresql>> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
};

// TDS answers a batch with a DONE token per statement: their counts are added
// up (modulo 2^32) into the turn's one "database.result-row-count" value.
class TdsTermExtractor : public SqlTermExtractor<dbvmssql> {
public:
    static constexpr std::int32_t kRowCountAttribute = 848;

    using SqlTermExtractor<dbvmssql>::SqlTermExtractor;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override {
        if (attr->attrId != kRowCountAttribute) return SqlTermExtractor<dbvmssql>::processEvent(attr, ctx);
        const TermRef term = termOf(attr);
        if (term == ferrowind::Vocabulary::UNDEFINED_TERM_REF) return false;
        if (!m_row_count_set) {
            ++m_attr_count;
            m_row_count_set = true;
            m_row_count_term_ref = term;
        }
        // A value shorter than a count adds nothing rather than reading past it.
        std::uint32_t rows = 0;
        if (attr->value && attr->valueLen >= static_cast<std::int32_t>(sizeof rows))
            std::memcpy(&rows, attr->value, sizeof rows);
        m_row_count += rows;
        return true;
    }
};

class TdsProtocolHandler : public SqlProtocolHandler<TdsProtocolHandler, 208, dbvmssql, TdsTermExtractor> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
};

}  // namespace qosmos::handlers
