// The handler table: one line per DPI protocol that becomes events, in the
// order the registry walks them (vocabulary, used terms, engine registration):
// HTTP, AMQP, DHCP, Diameter, DNS, FTP, IMAP, IRC, LDAP, MAPI, MySQL, RPC, Mount,
// NFS, POP3, Postgres, RADIUS, RTP, RTCP, SMB, SNMP, SSH, SIP, SMPP, SMTP, TDS,
// TNS, XMPP, Modbus. A new line goes in at its place.
#include <qosmos/AmqpProtocolHandler.hpp>
#include <qosmos/DHCPProtocolHandler.hpp>
#include <qosmos/DiameterProtocolHandler.hpp>
#include <qosmos/DnsProtocolHandler.hpp>
#include <qosmos/FtpProtocolHandler.hpp>
#include <qosmos/HttpProtocolHandler.hpp>
#include <qosmos/IMAPProtocolHandler.hpp>
#include <qosmos/IRCProtocolHandler.hpp>
#include <qosmos/LdapProtocolHandler.hpp>
#include <qosmos/MAPIProtocolHandler.hpp>
#include <qosmos/ModbusProtocolHandler.hpp>
#include <qosmos/NfsProtocolHandler.hpp>
#include <qosmos/Pop3ProtocolHandler.hpp>
#include <qosmos/ProtocolHandlerFactory.hpp>
#include <qosmos/RadiusProtocolHandler.hpp>
#include <qosmos/RtcpProtocolHandler.hpp>
#include <qosmos/RtpProtocolHandler.hpp>
#include <qosmos/SMBProtocolHandler.hpp>
#include <qosmos/SNMPProtocolHandler.hpp>
#include <qosmos/SSHProtocolHandler.hpp>
#include <qosmos/SipProtocolHandler.hpp>
#include <qosmos/SmppProtocolHandler.hpp>
#include <qosmos/SmtpProtocolHandler.hpp>
#include <qosmos/SqlProtocolHandler.hpp>
#include <qosmos/TnsProtocolHandler.hpp>
#include <qosmos/XMPPProtocolHandler.hpp>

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
        define<AmqpProtocolHandler>(9, "amqp.event", onAndOff, {}, {{"amqp.response-time", kUint32}}),
        define<DHCPProtocolHandler>(29, "dhcp.event", onAndOff),
        define<DiameterProtocolHandler>(602, "diameter.event", onAndOff),
        define<DnsProtocolHandler>(
            32, "dns.event", onAndOff, {},
            {{"dns.query-type", kString}, {"dns.reply-code", kString}, {"dns.response-time", kUint32}}),
        define<FtpProtocolHandler>(45, "ftp.event", own, {}, {{"ftp.transfer-duration", kUint32}}),
        define<IMAPProtocolHandler>(75, "imap.event", own, {695, 701}),
        define<IRCProtocolHandler>(90, "irc.event", onAndOff, {}, {}),
        define<LdapProtocolHandler>(100, "ldap.event", own, {}, {{"ldap.elements", kString}}),
        define<MAPIProtocolHandler>(110, "mapi.event", onOnly, {}, {}),
        define<MySqlProtocolHandler>(126, "mysql.event", onOnly),
        define<RpcProtocolHandler>(167, "rpc.event", own),
        define<MountProtocolHandler>(118, "mount.event", own),
        define<NfsProtocolHandler>(131, "nfs.event", onAndOff, {}, {{"nfs.mode", kString}}),
        define<Pop3ProtocolHandler>(147, "pop3.event", onOnly, {},
                                    {{"email.content-type", kString}, {"email.mime-version", kString}}),
        define<PostgresProtocolHandler>(150, "postgres.event", onOnly),
        define<RadiusProtocolHandler>(158, "radius.event", onAndOff,
                                      {30, 31, 32, 33, 34, 35, 36, 37, 38, 40, 41, 42},
                                      {{"radius.avp", kString}}, ExtraRegistration::whetherOff),
        define<RtpProtocolHandler>(175, "rtp.event", onAndOff, {},
                                   {{"rtp.ssrc", kUint32},
                                    {"rtp.codec-name", kString},
                                    {"rtp.codec-index", kUint32},
                                    {"rtp.session-duration", kUint32},
                                    {"rtp.event", kNone}}),
        define<RtcpProtocolHandler>(174, "rtcp.event", onAndOff),
        define<SMBProtocolHandler>(185, "smb.event", onAndOff, {14}),
        define<SNMPProtocolHandler>(190, "snmp.event", onAndOff, {},
                                    {{"snmp.varbind-list", kString},
                                     {"snmp.oid", kNone},
                                     {"snmp.value-raw", kNone},
                                     {"snmp.value-type", kNone}}),
        define<SSHProtocolHandler>(198, "ssh.event", onOnly, {}, {{"ssh.response-time", kUint32}}),
        define<SipProtocolHandler>(182, "sip.event", onAndOff, {},
                                   {{"sip.session-duration", kUint32},
                                    {"sip.setup-delay", kUint32},
                                    {"sip.time-before-spk", kUint32},
                                    {"sip.call-duration", kUint32},
                                    {"sip.media-attr", kString},
                                    {"sip.end-status", kString}}),
        define<SmppProtocolHandler>(738, "smpp.event", onOnly, {}, {}),
        define<SmtpProtocolHandler>(186, "smtp.event", own, {513},
                                    {{"smtp.duration", kUint32},
                                     {"email.content-type", kString},
                                     {"email.mime-version", kString},
                                     {"email.attach-content-md5-hash", kString},
                                     {"email.attach-content-sha512-hash", kString},
                                     {"email.attach-content-decoded-md5-hash", kString},
                                     {"email.attach-content-decoded-sha512-hash", kString}}),
        define<TdsProtocolHandler>(208, "tds.event", onOnly, {}, {{"database.result-row-count", kUint32}}),
        define<TnsProtocolHandler>(213, "tns.event", onOnly, {}, {{"tns.query", kString}}),
        define<XMPPProtocolHandler>(94, "xmpp.event", onAndOff, {}, {{"xmpp.call-duration", kUint32}}),
        define<ModbusProtocolHandler>(2822, "modbus.event", onAndOff, {},
                                      {{"modbus.pdu", kString}, {"modbus.coil-status", kString}}),
        // new protocols above this line (scripts/new-protocol.sh)
    };
    return table;
}

}  // namespace qosmos::handlers
