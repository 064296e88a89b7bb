// The SQL protocols' handlers: flow-direction turns whose extractor analyses
// each query; MySQL and PostgreSQL need nothing beyond their term tables.
#pragma once

#include <qosmos/FlowDirectionProtocolHandler.hpp>
#include <qosmos/SqlTermExtractor.hpp>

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

}  // namespace qosmos::handlers
