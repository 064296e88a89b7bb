#include <qosmos/SqlTermExtractorBase.hpp>

namespace qosmos::handlers {

namespace sql_switch_detail {

TermRef lookUp(const ferrowind::Vocabulary& vocabulary, const char* name) {
    const TermRef ref = vocabulary.findTerm(name);
    if (ref == ferrowind::Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(name);
    return ref;
}

}  // namespace sql_switch_detail

void SqlTermExtractorBase::setSqlVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_affected_tables_term_ref = sql_switch_detail::lookUp(vocabulary, "sql.affected-tables");
    m_sql_statement_type_term_ref = sql_switch_detail::lookUp(vocabulary, "sql.statement-type");
}

void SqlTermExtractorBase::setSqlSwitch(const ferrowind::Vocabulary& vocabulary,
                                        const std::set<TermRef>& wanted) {
    using sql_switch_detail::lookUp;
    if (wanted.count(lookUp(vocabulary, "sql.affected-tables"))) {
        m_parse_sql = true;
        return;
    }
    m_parse_sql = wanted.count(lookUp(vocabulary, "sql.statement-type")) != 0;
}

}  // namespace qosmos::handlers
