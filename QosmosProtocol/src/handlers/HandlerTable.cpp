// The handler table: one line per DPI protocol that becomes events, in the
// order the registry walks them (vocabulary, used terms, engine registration):
// HTTP, AMQP, DHCP, Diameter, DNS, FTP, IMAP, IRC, LDAP, MAPI, MySQL, RPC, Mount,
// NFS, POP3, Postgres, RADIUS, RTP, RTCP, SMB, SNMP, SSH, SIP, SMPP, SMTP, TDS,
// TNS, XMPP, Modbus. A new line goes in at its place.
#include <qosmos/DnsProtocolHandler.hpp>
#include <qosmos/HttpProtocolHandler.hpp>
#include <qosmos/ProtocolHandlerFactory.hpp>
#include <qosmos/SqlProtocolHandler.hpp>

namespace qosmos::handlers {

namespace handler_table {

// Vocabulary type codes (ferrowind::Vocabulary::DataType).
constexpr int kInt32 = 5, kUint32 = 6, kString = 13, kNone = 0;

}  // namespace handler_table

std::span<const HandlerDef> handlerTable() {
    using namespace handler_table;
    using enum HandlerSwitching;
    static const std::vector<HandlerDef> table = {
        define<HttpProtocolHandler>(67, "http.event", own, {}, {{"http.age", kInt32}}),
        define<DnsProtocolHandler>(
            32, "dns.event", onAndOff, {},
            {{"dns.query-type", kString}, {"dns.reply-code", kString}, {"dns.response-time", kUint32}}),
        define<MySqlProtocolHandler>(126, "mysql.event", onOnly),
        define<PostgresProtocolHandler>(150, "postgres.event", onOnly),
        // new protocols above this line (scripts/new-protocol.sh)
    };
    return table;
}

}  // namespace qosmos::handlers
