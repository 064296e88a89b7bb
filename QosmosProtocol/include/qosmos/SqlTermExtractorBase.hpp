// What the SQL handlers (MySQL, PostgreSQL, TDS, TNS) share: the switch that
// turns statement analysis on, and the two terms the analysis fills. A SQL
// handler class names setSqlSwitch as its setOwnSwitches, so the registry sets
// the switch after the class's enable switch.
#pragma once

#include <qosmos/ProtocolHandler.hpp>

#include <ferrowind/Vocabulary.hpp>

#include <atomic>
#include <set>

namespace qosmos::handlers {

class SqlTermExtractorBase : public TermExtractor {
public:
    using TermExtractor::TermExtractor;

    // "sql.affected-tables" and "sql.statement-type"; UnknownTermException when missing.
    static void setSqlVocabulary(const ferrowind::Vocabulary& vocabulary);
    // Analysis is on when a stream wants "sql.affected-tables", else when it
    // wants "sql.statement-type" (looked up only then); UnknownTermException
    // for a term the vocabulary lacks.
    static void setSqlSwitch(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& wanted);

    // Written on the configuration path, read by the processing threads.
    static inline std::atomic<bool> m_parse_sql{false};
    static inline std::atomic<TermRef> m_affected_tables_term_ref{0};
    static inline std::atomic<TermRef> m_sql_statement_type_term_ref{0};
};

}  // namespace qosmos::handlers
