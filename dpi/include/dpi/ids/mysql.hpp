// MySQL (protocol 126): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase. Per turn the dissector reports, in this order:
// at login kLogin and kDbname (when the client names one); per command kQuery (COM_QUERY,
// COM_STMT_PREPARE) or one kBindVariableValue per bound value (COM_STMT_EXECUTE); per answer
// kResultColumnCount and kResultRowCount (a result set), kResultRowCount (OK: affected rows) or
// kSqlErrorCode (ERR), or for a prepared statement kResultColumnCount; then the end mark.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::mysql {

inline constexpr int kProtocol = kMysql;

enum Attribute : int {
    kDbname = 1,
    kLogin = 550,
    kQuery = 581,
    kSqlErrorCode = 845,
    kResultRowCount = 848,
    kResultColumnCount = 849,
    kBindVariableValue = 854,
};

}  // namespace dpi::ids::mysql
