#include <qosmos/SqlProtocolHandler.hpp>

#include <dpi/ids/mysql.hpp>
#include <dpi/ids/postgres.hpp>

namespace qosmos::handlers {

const _TERM_ATTR_TUPLE* MySqlProtocolHandler::getAttributeMappingTable() {
    namespace m = dpi::ids::mysql;
    static const _TERM_ATTR_TUPLE table[] = {
        {0, m::kDbname, "mysql.dbname"},
        {0, m::kLogin, "mysql.login"},
        {0, m::kQuery, "mysql.query"},
        {0, m::kResultColumnCount, "database.result-column-count"},
        {0, m::kResultRowCount, "database.result-row-count"},
        {0, m::kSqlErrorCode, "database.sql-error-code"},
        {0, m::kBindVariableValue, "database.bind-variable-value"},
        {0, 617, "mysql.event"},
        {0, 0, nullptr},
    };
    return table;
}

const _TERM_ATTR_TUPLE* PostgresProtocolHandler::getAttributeMappingTable() {
    namespace p = dpi::ids::postgres;
    static const _TERM_ATTR_TUPLE table[] = {
        {0, p::kAuthType, "postgres.auth-type"},
        {0, p::kDbname, "postgres.dbname"},
        {0, p::kError, "postgres.error"},
        {0, p::kLogin, "postgres.login"},
        {0, p::kPassword, "postgres.password"},
        {0, p::kProtoVersion, "postgres.proto-version"},
        {0, p::kQuery, "postgres.query"},
        {0, p::kServerVersion, "postgres.server-version"},
        {0, p::kResultColumnCount, "database.result-column-count"},
        {0, p::kResultRowCount, "database.result-row-count"},
        {0, p::kSqlErrorCode, "database.sql-error-code"},
        {0, p::kBindVariableValue, "database.bind-variable-value"},
        {0, 617, "postgres.event"},
        {0, 0, nullptr},
    };
    return table;
}

}  // namespace qosmos::handlers
