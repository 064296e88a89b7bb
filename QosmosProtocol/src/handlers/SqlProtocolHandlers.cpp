#include <qosmos/SqlProtocolHandler.hpp>

#include <dpi/ids/mysql.hpp>
#include <dpi/ids/postgres.hpp>
#include <dpi/ids/tds.hpp>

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

const _TERM_ATTR_TUPLE* TdsProtocolHandler::getAttributeMappingTable() {
    namespace t = dpi::ids::tds;
    static const _TERM_ATTR_TUPLE table[] = {
        {0, t::kApplication, "tds.application"},
        {0, t::kDbname, "tds.dbname"},
        {0, t::kHostname, "tds.hostname"},
        {0, t::kLanguage, "tds.language"},
        {0, t::kLibrary, "tds.library"},
        {0, t::kLogin, "tds.login"},
        {0, t::kPassword, "tds.password"},
        {0, t::kResultRowCount, "database.result-row-count"},
        {0, t::kSqlErrorCode, "database.sql-error-code-int"},
        {0, t::kLoginEncrypted, "tds.login-encrypted"},
        {0, t::kRpcProcName, "tds.rpc-proc-name"},
        {0, t::kQuery, "tds.query"},
        {0, t::kServer, "tds.server"},
        {0, 617, "tds.event"},
        {0, 0, nullptr},
    };
    return table;
}

}  // namespace qosmos::handlers
