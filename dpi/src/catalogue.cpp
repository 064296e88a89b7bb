#include <dpi/qmdpi.h>
#include <dpi/catalogue.hpp>
#include <dpi/ids/amqp.hpp>
#include <dpi/ids/dhcp.hpp>
#include <dpi/ids/diameter.hpp>
#include <dpi/ids/dns.hpp>
#include <dpi/ids/ftp.hpp>
#include <dpi/ids/http.hpp>
#include <dpi/ids/imap.hpp>
#include <dpi/ids/irc.hpp>
#include <dpi/ids/jabber.hpp>
#include <dpi/ids/ldap.hpp>
#include <dpi/ids/mapi.hpp>
#include <dpi/ids/modbus.hpp>
#include <dpi/ids/mount.hpp>
#include <dpi/ids/mysql.hpp>
#include <dpi/ids/nfs.hpp>
#include <dpi/ids/pop3.hpp>
#include <dpi/ids/postgres.hpp>
#include <dpi/ids/protocols.hpp>
#include <dpi/ids/radius.hpp>
#include <dpi/ids/rpc.hpp>
#include <dpi/ids/rtcp.hpp>
#include <dpi/ids/rtp.hpp>
#include <dpi/ids/sip.hpp>
#include <dpi/ids/smb.hpp>
#include <dpi/ids/smpp.hpp>
#include <dpi/ids/smtp.hpp>
#include <dpi/ids/snmp.hpp>
#include <dpi/ids/ssh.hpp>
#include <dpi/ids/tds.hpp>
#include <dpi/ids/tns.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace dpi {
namespace catalogue_table {

using namespace ids;

constexpr int kBase = QMDPI_PROTO_BASE, kIp = QMDPI_PROTO_IP, kOverTcp = QMDPI_PROTO_TCP,
              kOverUdp = QMDPI_PROTO_UDP;

// Application protocols name the transport they usually run on as parent; RPC programs name RPC.
constexpr ProtocolEntry kProtocols[] = {
    {QMDPI_PROTO_BASE, "base", 0},     {3, "malformed", kBase},       {QMDPI_PROTO_UNKNOWN, "unknown", kBase},
    {5, "incomplete", kBase},          {6, "unclassified", kBase},    {kAmqp, "amqp", kOverTcp},
    {kDhcp, "dhcp", kOverUdp},         {kDns, "dns", kOverUdp},       {kFtp, "ftp", kOverTcp},
    {kHttp, "http", kOverTcp},         {kImap, "imap", kOverTcp},     {QMDPI_PROTO_IP, "ip", kBase},
    {QMDPI_PROTO_IP6, "ip6", kBase},   {kIrc, "irc", kOverTcp},       {kJabber, "jabber", kOverTcp},
    {kLdap, "ldap", kOverTcp},         {kMapi, "mapi", kOverTcp},     {kMount, "mount", kRpc},
    {kMysql, "mysql", kOverTcp},       {kNfs, "nfs", kRpc},           {kPop3, "pop3", kOverTcp},
    {kPostgres, "postgres", kOverTcp}, {kRadius, "radius", kOverUdp}, {kRpc, "rpc", kOverTcp},
    {kRtcp, "rtcp", kOverUdp},         {kRtp, "rtp", kOverUdp},       {kSip, "sip", kOverUdp},
    {kSmb, "smb", kOverTcp},           {kSmtp, "smtp", kOverTcp},     {kSnmp, "snmp", kOverUdp},
    {kSsh, "ssh", kOverTcp},           {kSsl, "ssl", kOverTcp},       {QMDPI_PROTO_TCP, "tcp", kIp},
    {kTds, "tds", kOverTcp},           {kTns, "tns", kOverTcp},       {QMDPI_PROTO_UDP, "udp", kIp},
    {kDiameter, "diameter", kOverTcp}, {kSmpp, "smpp", kOverTcp},     {kTds7, "tds7", kTds},
    {kModbus, "modbus", kOverTcp},
};

// Sorted by (protocol, id); the test checks it.
constexpr AttrEntry kAttributes[] = {
    {0, QMDPI_ATTR_END_OF_MESSAGE, "end_of_message", QMDPI_DT_NONE, 0},
    {amqp::kProtocol, amqp::kMajorVersion, "major_version", QMDPI_DT_UINT8, 0},
    {amqp::kProtocol, amqp::kMinorVersion, "minor_version", QMDPI_DT_UINT8, 0},
    {amqp::kProtocol, amqp::kMethod, "method", QMDPI_DT_STRING, amqp::kClass},
    {amqp::kProtocol, amqp::kResponseTime, "response_time", QMDPI_DT_TIMEVAL, amqp::kMethod},
    {amqp::kProtocol, amqp::kRevision, "revision", QMDPI_DT_UINT8, 0},
    {amqp::kProtocol, amqp::kType, "type", QMDPI_DT_STRING, amqp::kMethod},
    {amqp::kProtocol, amqp::kEvent7, "event_7", QMDPI_DT_STRING, 0},
    {amqp::kProtocol, amqp::kClass, "class", QMDPI_DT_STRING, 0},
    {amqp::kProtocol, amqp::kServerMajorVersion, "server_major_version", QMDPI_DT_UINT8, amqp::kMethod},
    {amqp::kProtocol, amqp::kServerMinorVersion, "server_minor_version", QMDPI_DT_UINT8, amqp::kMethod},
    {amqp::kProtocol, amqp::kExchangeType, "exchange_type", QMDPI_DT_STRING, amqp::kMethod},
    {amqp::kProtocol, amqp::kRoutingKey, "routing_key", QMDPI_DT_STRING, amqp::kMethod},
    {amqp::kProtocol, amqp::kCorrelationId, "correlation_id", QMDPI_DT_STRING, amqp::kMethod},
    // AMQP: the class is the parent of its method, the method of its fields.
    // DHCP: 13 names the option whose data 25 carries (dpi/ids/dhcp.hpp).
    {dhcp::kProtocol, dhcp::kCurrentClientIp, "current_client_ip", QMDPI_DT_IPV4, 0},
    {dhcp::kProtocol, dhcp::kNewClientIp, "new_client_ip", QMDPI_DT_IPV4, 0},
    {dhcp::kProtocol, dhcp::kServerIp, "server_ip", QMDPI_DT_IPV4, 0},
    {dhcp::kProtocol, dhcp::kRelayIp, "relay_ip", QMDPI_DT_IPV4, 0},
    {dhcp::kProtocol, dhcp::kClientMac, "client_mac", QMDPI_DT_STRING, 0},
    {dhcp::kProtocol, dhcp::kServerName, "server_name", QMDPI_DT_STRING, 0},
    {dhcp::kProtocol, dhcp::kMessageType, "message_type", QMDPI_DT_UINT8, 0},
    {dhcp::kProtocol, dhcp::kNewClientSubnet, "new_client_subnet", QMDPI_DT_IPV4, 0},
    {dhcp::kProtocol, dhcp::kGatewayIp, "gateway_ip", QMDPI_DT_IPV4, 0},
    {dhcp::kProtocol, dhcp::kDnsIp, "dns_ip", QMDPI_DT_IPV4, 0},
    {dhcp::kProtocol, dhcp::kFilename, "filename", QMDPI_DT_STRING, 0},
    {dhcp::kProtocol, dhcp::kOptionType, "option_type", QMDPI_DT_UINT8, 0},
    {dhcp::kProtocol, dhcp::kCircuitId, "circuit_id", QMDPI_DT_BINARY, 0},
    {dhcp::kProtocol, dhcp::kRemoteIdType, "remote_id_type", QMDPI_DT_UINT8, 0},
    {dhcp::kProtocol, dhcp::kRemoteIdSubtype, "remote_id_subtype", QMDPI_DT_UINT8, 0},
    {dhcp::kProtocol, dhcp::kLeaseTime, "lease_time", QMDPI_DT_UINT32, 0},
    {dhcp::kProtocol, dhcp::kRemoteId, "remote_id", QMDPI_DT_BINARY, 0},
    {dhcp::kProtocol, dhcp::kEvent23, "event_23", QMDPI_DT_STRING, 0},
    {dhcp::kProtocol, dhcp::kTransactionId, "transaction_id", QMDPI_DT_UINT32, 0},
    {dhcp::kProtocol, dhcp::kOptionValue, "option_value", QMDPI_DT_BINARY, 0},
    {dhcp::kProtocol, dhcp::kHostName, "host_name", QMDPI_DT_STRING, 0},
    {dhcp::kProtocol, dhcp::kDomainName, "domain_name", QMDPI_DT_STRING, 0},
    {dhcp::kProtocol, dhcp::kClientFqdn, "client_fqdn", QMDPI_DT_STRING, 0},
    // DHCP: 13 names the option whose data 25 carries.
    // DNS: header fields, then per question and per answer record (dpi/ids/dns.hpp).
    {dns::kProtocol, dns::kTxtValue, "txt_value", QMDPI_DT_STRING, 0},
    {dns::kProtocol, dns::kQdCount, "qdcount", QMDPI_DT_UINT16, 0},
    {dns::kProtocol, dns::kAnCount, "ancount", QMDPI_DT_UINT16, 0},
    {dns::kProtocol, dns::kNsCount, "nscount", QMDPI_DT_UINT16, 0},
    {dns::kProtocol, dns::kArCount, "arcount", QMDPI_DT_UINT16, 0},
    {dns::kProtocol, dns::kTransactionId, "transaction_id", QMDPI_DT_UINT16, 0},
    {dns::kProtocol, dns::kMessageType, "message_type", QMDPI_DT_UINT32, 0},
    {dns::kProtocol, dns::kName, "name", QMDPI_DT_STRING, dns::kHost},
    {dns::kProtocol, dns::kHost, "host", QMDPI_DT_STRING, 0},
    {dns::kProtocol, dns::kHostAddr, "host_addr", QMDPI_DT_IPV4, dns::kHost},
    {dns::kProtocol, dns::kHostAddr6, "host_addr6", QMDPI_DT_IPV6, dns::kHost},
    {dns::kProtocol, dns::kReverseAddr, "reverse_addr", QMDPI_DT_IPV4, dns::kQuery},
    {dns::kProtocol, dns::kReverseAddr6, "reverse_addr6", QMDPI_DT_IPV6, dns::kQuery},
    {dns::kProtocol, dns::kHostType, "host_type", QMDPI_DT_UINT16, dns::kHost},
    {dns::kProtocol, dns::kReplyCode, "reply_code", QMDPI_DT_UINT32, 0},
    {dns::kProtocol, dns::kResponseTime, "response_time", QMDPI_DT_TIMEVAL, 0},
    {dns::kProtocol, dns::kTtl, "ttl", QMDPI_DT_UINT32, dns::kHost},
    {dns::kProtocol, dns::kAnswerClass, "answer_class", QMDPI_DT_UINT16, dns::kHost},
    {dns::kProtocol, dns::kQuery, "query", QMDPI_DT_STRING, 0},
    {dns::kProtocol, dns::kQueryType, "query_type", QMDPI_DT_UINT32, dns::kQuery},
    // FTP control connection.
    {ftp::kProtocol, ftp::kDataPort, "data_port", QMDPI_DT_UINT16, 0},
    {ftp::kProtocol, ftp::kLoadway, "loadway", QMDPI_DT_STRING, 0},
    {ftp::kProtocol, ftp::kOffset, "offset", QMDPI_DT_UINT64, 0},
    {ftp::kProtocol, ftp::kReplyCode, "reply_code", QMDPI_DT_UINT32, 0},
    {ftp::kProtocol, ftp::kReplyContent, "reply_content", QMDPI_DT_STRING, 0},
    {ftp::kProtocol, ftp::kTransferDuration, "transfer_duration", QMDPI_DT_TIMEVAL, 0},
    {ftp::kProtocol, ftp::kMethodParameter, "method_parameter", QMDPI_DT_STRING, 0},
    {ftp::kProtocol, ftp::kContentType, "content_type", QMDPI_DT_STRING, 0},
    {ftp::kProtocol, ftp::kFilename, "filename", QMDPI_DT_STRING, 0},
    {ftp::kProtocol, ftp::kFilesize, "filesize", QMDPI_DT_UINT64, 0},
    {ftp::kProtocol, ftp::kInherentParent, "inherent_parent", QMDPI_DT_STRING, 0},
    {ftp::kProtocol, ftp::kLogin, "login", QMDPI_DT_STRING, 0},
    {ftp::kProtocol, ftp::kMethod, "method", QMDPI_DT_STRING, 0},
    {ftp::kProtocol, ftp::kPassword, "password", QMDPI_DT_STRING, 0},
    {ftp::kProtocol, ftp::kGreetingMessage, "greeting_message", QMDPI_DT_STRING, 0},
    // HTTP: request/response lines, headers, bodies and their parts.
    {http::kProtocol, http::kMessageStart, "message_start", QMDPI_DT_NONE, 0},
    {http::kProtocol, http::kReferer, "referer", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kUriPath, "uri_path", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kMimeType, "mime_type", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kForwardAddr, "forward_addr", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kProxyLogin, "proxy_login", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kCookie, "cookie", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kStatus, "status", QMDPI_DT_UINT32, 0},
    {http::kProtocol, http::kContentLength, "content_length", QMDPI_DT_UINT64, 0},
    {http::kProtocol, http::kFileName, "file_name", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kHeaderName, "header_name", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kHeaderValue, "header_value", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kFirstLine, "first_line", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kPartStart, "part_start", QMDPI_DT_NONE, 0},
    {http::kProtocol, http::kPartContent, "part_content", QMDPI_DT_BINARY, 0},
    {http::kProtocol, http::kPartFilename, "part_filename", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kPartHeaderName, "part_header_name", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kPartHeaderValue, "part_header_value", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kHost, "host", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kAuthuser, "authuser", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kFileEnd, "file_end", QMDPI_DT_NONE, 0},
    {http::kProtocol, http::kUri, "uri", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kUriStem, "uri_stem", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kAcceptLanguage, "accept_language", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kContentLanguage, "content_language", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kPragma, "pragma", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kCacheControl, "cache_control", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kExpires, "expires", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kAge, "age", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kEtag, "etag", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kAuxText, "aux_text", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kContent, "content", QMDPI_DT_BINARY, 0},
    {http::kProtocol, http::kDate, "date", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kMethod, "method", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kVersion, "version", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kUserAgent, "user_agent", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kNtlmDomain, "ntlm_domain", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kNtlmUser, "ntlm_user", QMDPI_DT_STRING, 0},
    {http::kProtocol, http::kNtlmWorkstation, "ntlm_workstation", QMDPI_DT_STRING, 0},
    // IMAP: the command (555) is the parent of what belongs to its exchange; 701 and 695 pair them.
    {imap::kProtocol, imap::kAttachFilename, "attach_filename", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kAttachMimeType, "attach_mime_type", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kDate, "date", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kTransactionMarker535, "transaction_marker_535", QMDPI_DT_NONE, 0},
    {imap::kProtocol, imap::kLogin, "login", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kMessageId, "message_id", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kMethod, "method", QMDPI_DT_STRING, 0},
    {imap::kProtocol, imap::kMimeType, "mime_type", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kTransactionMarker566, "transaction_marker_566", QMDPI_DT_NONE, 0},
    {imap::kProtocol, imap::kPassword, "password", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReceiver, "receiver", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReceiverAlias, "receiver_alias", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReceiverEmail, "receiver_email", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReceiverType, "receiver_type", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReplyTo, "reply_to", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kSender, "sender", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kSenderAlias, "sender_alias", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kSenderEmail, "sender_email", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kSubject, "subject", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kUserAgent, "user_agent", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kGreetingMessage, "greeting_message", QMDPI_DT_STRING, 0},
    {imap::kProtocol, imap::kLoginServer, "login_server", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kTransactionMarker, "transaction_marker", QMDPI_DT_NONE, 0},
    {imap::kProtocol, imap::kReceivedFromName, "received_from_name", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReceivedFromIp, "received_from_ip", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReceivedByName, "received_by_name", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReceivedByIp, "received_by_ip", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReceivedWith, "received_with", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReceivedDate, "received_date", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kAttachTransferEncoding, "attach_transfer_encoding", QMDPI_DT_STRING,
     imap::kMethod},
    {imap::kProtocol, imap::kContentHeader, "content_header", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kContentBody, "content_body", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kAttachContentDecoded, "attach_content_decoded", QMDPI_DT_BINARY, imap::kMethod},
    {imap::kProtocol, imap::kServerResponse, "server_response", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kIndex, "index", QMDPI_DT_UINT32, imap::kMethod},
    {imap::kProtocol, imap::kTag, "tag", QMDPI_DT_STRING, imap::kMethod},
    {imap::kProtocol, imap::kReceivedServerAgent, "received_server_agent", QMDPI_DT_STRING, imap::kMethod},
    // IRC.
    {irc::kProtocol, irc::kNickName, "nick_name", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kServer, "server", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kChannelName, "channel_name", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kModeStatus, "mode_status", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kFileId, "file_id", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kEvent525, "event_525", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kFilename, "filename", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kLogin, "login", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kMessage, "message", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kReceiver, "receiver", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kSender, "sender", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kChannel, "channel", QMDPI_DT_STRING, 0},
    {irc::kProtocol, irc::kLoginServer, "login_server", QMDPI_DT_STRING, 0},
    // XMPP (jabber).
    {jabber::kProtocol, jabber::kNickname, "nickname", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kClientOs, "client_os", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kFileChunkSid, "file_chunk_sid", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kCallDuration, "call_duration", QMDPI_DT_TIMEVAL, 0},
    {jabber::kProtocol, jabber::kCallee, "callee", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kCaller, "caller", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kContactLogin, "contact_login", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kContactStatus, "contact_status", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kMessageEncoding, "message_encoding", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kEvent538, "event_538", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kFileSender, "file_sender", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kFileReceiver, "file_receiver", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kFilename, "filename", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kFileSize, "file_size", QMDPI_DT_UINT64, 0},
    {jabber::kProtocol, jabber::kLogin, "login", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kMessage, "message", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kReceiver, "receiver", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kSender, "sender", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kVersion, "version", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kEvent614, "event_614", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kFileChunkLength, "file_chunk_length", QMDPI_DT_UINT32, 0},
    {jabber::kProtocol, jabber::kFileChunkNumber, "file_chunk_number", QMDPI_DT_UINT32, 0},
    {jabber::kProtocol, jabber::kFileChunkContent, "file_chunk_content", QMDPI_DT_BINARY, 0},
    {jabber::kProtocol, jabber::kUserAgent, "user_agent", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kContactName, "contact_name", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kCallId, "call_id", QMDPI_DT_STRING, 0},
    {jabber::kProtocol, jabber::kCallerAddress, "caller_address", QMDPI_DT_IPV4, 0},
    {jabber::kProtocol, jabber::kCalleeAddress, "callee_address", QMDPI_DT_IPV4, 0},
    {jabber::kProtocol, jabber::kCallerPort, "caller_port", QMDPI_DT_UINT16, 0},
    {jabber::kProtocol, jabber::kCalleePort, "callee_port", QMDPI_DT_UINT16, 0},
    {jabber::kProtocol, jabber::kStartTime, "start_time", QMDPI_DT_TIMEVAL, 0},
    {jabber::kProtocol, jabber::kFileSid, "file_sid", QMDPI_DT_STRING, 0},
    // LDAP: message fields, then the elements of its encoded tree (each closed by 6).
    {ldap::kProtocol, ldap::kMessageType, "message_type", QMDPI_DT_UINT32, 0},
    {ldap::kProtocol, ldap::kMessageId, "message_id", QMDPI_DT_UINT32, 0},
    {ldap::kProtocol, ldap::kPayloadEncrypted, "payload_encrypted", QMDPI_DT_UINT32, 0},
    {ldap::kProtocol, ldap::kSealAlgo, "seal_algo", QMDPI_DT_STRING, 0},
    {ldap::kProtocol, ldap::kContainsSasl, "contains_sasl", QMDPI_DT_UINT8, 0},
    {ldap::kProtocol, ldap::kElementEnd, "element_end", QMDPI_DT_NONE, 0},
    {ldap::kProtocol, ldap::kElementValue, "element_value", QMDPI_DT_STRING, 0},
    {ldap::kProtocol, ldap::kElementType, "element_type", QMDPI_DT_STRING, 0},
    {ldap::kProtocol, ldap::kElementNumber, "element_number", QMDPI_DT_UINT32, 0},
    {ldap::kProtocol, ldap::kHostname, "hostname", QMDPI_DT_STRING, 0},
    {ldap::kProtocol, ldap::kAttributeDescription, "attribute_description", QMDPI_DT_STRING, 0},
    {ldap::kProtocol, ldap::kAssertionValue, "assertion_value", QMDPI_DT_STRING, 0},
    {ldap::kProtocol, ldap::kElementLevel, "element_level", QMDPI_DT_UINT32, 0},
    {ldap::kProtocol, ldap::kElementName, "element_name", QMDPI_DT_STRING, 0},
    {ldap::kProtocol, ldap::kPassword, "password", QMDPI_DT_STRING, 0},
    // MAPI.
    {mapi::kProtocol, mapi::kHost, "host", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kDomain, "domain", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kAuthtype, "authtype", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kSize, "size", QMDPI_DT_UINT32, 0},
    {mapi::kProtocol, mapi::kMsgSensibility, "msg_sensibility", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kAppointmentLocation, "appointment_location", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kEmailType, "email_type", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kAction, "action", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kAttachFilename, "attach_filename", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kAttachSize, "attach_size", QMDPI_DT_UINT32, 0},
    {mapi::kProtocol, mapi::kContent, "content", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kDate, "date", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kLogin, "login", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kMsglistReceiver, "msglist_receiver", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kMsglistReceiverEmail, "msglist_receiver_email", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kMsglistSender, "msglist_sender", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kMsglistSize, "msglist_size", QMDPI_DT_UINT32, 0},
    {mapi::kProtocol, mapi::kMsglistSubject, "msglist_subject", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kReceiver, "receiver", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kReceiverAlias, "receiver_alias", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kReceiverEmail, "receiver_email", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kSender, "sender", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kSenderAlias, "sender_alias", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kSenderEmail, "sender_email", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kSubject, "subject", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kContactAlias, "contact_alias", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kContactEmail, "contact_email", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kLoginServer, "login_server", QMDPI_DT_STRING, 0},
    {mapi::kProtocol, mapi::kImportance, "importance", QMDPI_DT_STRING, 0},
    // MOUNT.
    {mount::kProtocol, mount::kEvent1, "event_1", QMDPI_DT_STRING, 0},
    {mount::kProtocol, mount::kPath, "path", QMDPI_DT_STRING, 0},
    {mount::kProtocol, mount::kEvent5, "event_5", QMDPI_DT_STRING, 0},
    {mount::kProtocol, mount::kFilehandle, "filehandle", QMDPI_DT_BINARY, 0},
    // MySQL.
    {mysql::kProtocol, mysql::kDbname, "dbname", QMDPI_DT_STRING, 0},
    {mysql::kProtocol, mysql::kLogin, "login", QMDPI_DT_STRING, 0},
    {mysql::kProtocol, mysql::kQuery, "query", QMDPI_DT_STRING, 0},
    {mysql::kProtocol, mysql::kSqlErrorCode, "sql_error_code", QMDPI_DT_STRING, 0},
    {mysql::kProtocol, mysql::kResultRowCount, "result_row_count", QMDPI_DT_UINT32, 0},
    {mysql::kProtocol, mysql::kResultColumnCount, "result_column_count", QMDPI_DT_UINT32, 0},
    {mysql::kProtocol, mysql::kBindVariableValue, "bind_variable_value", QMDPI_DT_STRING, 0},
    // NFS: the command is the parent of the call's and the reply's fields.
    {nfs::kProtocol, nfs::kCommand, "command", QMDPI_DT_STRING, 0},
    {nfs::kProtocol, nfs::kStatus, "status", QMDPI_DT_STRING, nfs::kCommand},
    {nfs::kProtocol, nfs::kFileHandle, "file_handle", QMDPI_DT_BINARY, nfs::kCommand},
    {nfs::kProtocol, nfs::kFilesize, "filesize", QMDPI_DT_UINT64, nfs::kCommand},
    {nfs::kProtocol, nfs::kOffset, "offset", QMDPI_DT_UINT64, nfs::kCommand},
    {nfs::kProtocol, nfs::kUid, "uid", QMDPI_DT_UINT32, nfs::kCommand},
    {nfs::kProtocol, nfs::kGid, "gid", QMDPI_DT_UINT32, nfs::kCommand},
    {nfs::kProtocol, nfs::kType, "type", QMDPI_DT_STRING, nfs::kCommand},
    {nfs::kProtocol, nfs::kMode, "mode", QMDPI_DT_UINT32, nfs::kCommand},
    {nfs::kProtocol, nfs::kEvent11, "event_11", QMDPI_DT_STRING, 0},
    {nfs::kProtocol, nfs::kSymlink, "symlink", QMDPI_DT_STRING, nfs::kCommand},
    {nfs::kProtocol, nfs::kContent, "content", QMDPI_DT_BINARY, nfs::kCommand},
    {nfs::kProtocol, nfs::kFilename, "filename", QMDPI_DT_STRING, nfs::kCommand},
    {nfs::kProtocol, nfs::kVersion, "version", QMDPI_DT_UINT32, 0},
    // POP3.
    {pop3::kProtocol, pop3::kAttachContent, "attach_content", QMDPI_DT_BINARY, 0},
    {pop3::kProtocol, pop3::kAttachDisposition, "attach_disposition", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kAttachFilename, "attach_filename", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kAttachType, "attach_type", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kContent, "content", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kDate, "date", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kLogin, "login", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kMessageId, "message_id", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kMethod, "method", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kMimeType, "mime_type", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kPassword, "password", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceiver, "receiver", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceiverAlias, "receiver_alias", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceiverEmail, "receiver_email", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceiverType, "receiver_type", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReplyTo, "reply_to", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kSender, "sender", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kSenderAlias, "sender_alias", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kSenderEmail, "sender_email", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kSubject, "subject", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kUserAgent, "user_agent", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kGreetingMessage, "greeting_message", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kLoginServer, "login_server", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kContentTransferEncoding, "content_transfer_encoding", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceivedFromName, "received_from_name", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceivedFromIp, "received_from_ip", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceivedByName, "received_by_name", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceivedByIp, "received_by_ip", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceivedWith, "received_with", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceivedDate, "received_date", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kXmailer, "xmailer", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kAttachTransferEncoding, "attach_transfer_encoding", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kContentBody, "content_body", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kAttachContentDecoded, "attach_content_decoded", QMDPI_DT_BINARY, 0},
    {pop3::kProtocol, pop3::kServerResponse, "server_response", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kReceivedServerAgent, "received_server_agent", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kHeaderRaw, "header_raw", QMDPI_DT_STRING, 0},
    {pop3::kProtocol, pop3::kFileType, "file_type", QMDPI_DT_STRING, 0},
    // PostgreSQL.
    {postgres::kProtocol, postgres::kDbname, "dbname", QMDPI_DT_STRING, 0},
    {postgres::kProtocol, postgres::kServerVersion, "server_version", QMDPI_DT_STRING, 0},
    {postgres::kProtocol, postgres::kError, "error", QMDPI_DT_STRING, 0},
    {postgres::kProtocol, postgres::kAuthType, "auth_type", QMDPI_DT_UINT32, 0},
    {postgres::kProtocol, postgres::kLogin, "login", QMDPI_DT_STRING, 0},
    {postgres::kProtocol, postgres::kPassword, "password", QMDPI_DT_STRING, 0},
    {postgres::kProtocol, postgres::kProtoVersion, "proto_version", QMDPI_DT_STRING, 0},
    {postgres::kProtocol, postgres::kQuery, "query", QMDPI_DT_STRING, 0},
    {postgres::kProtocol, postgres::kSqlErrorCode, "sql_error_code", QMDPI_DT_STRING, 0},
    {postgres::kProtocol, postgres::kResultRowCount, "result_row_count", QMDPI_DT_UINT32, 0},
    {postgres::kProtocol, postgres::kResultColumnCount, "result_column_count", QMDPI_DT_UINT32, 0},
    {postgres::kProtocol, postgres::kBindVariableValue, "bind_variable_value", QMDPI_DT_STRING, 0},
    // RADIUS: 30 gives an AVP's type, 31-42 its value by data type (39 the vendor id).
    {radius::kProtocol, radius::kCallingStationId, "calling_station_id", QMDPI_DT_STRING, 0},
    {radius::kProtocol, radius::kFramedIp, "framed_ip", QMDPI_DT_IPV4, 0},
    {radius::kProtocol, radius::kAccountSessionId, "account_session_id", QMDPI_DT_STRING, 0},
    {radius::kProtocol, radius::kStatus, "status", QMDPI_DT_UINT32, 0},
    {radius::kProtocol, radius::kCode, "code", QMDPI_DT_UINT8, 0},
    {radius::kProtocol, radius::kCalledStationId, "called_station_id", QMDPI_DT_STRING, 0},
    {radius::kProtocol, radius::kNasId, "nas_id", QMDPI_DT_STRING, 0},
    {radius::kProtocol, radius::kNasIp, "nas_ip", QMDPI_DT_IPV4, 0},
    {radius::kProtocol, radius::kNasPort, "nas_port", QMDPI_DT_UINT32, 0},
    {radius::kProtocol, radius::kCallbackNumber, "callback_number", QMDPI_DT_STRING, 0},
    {radius::kProtocol, radius::kTerminateCause, "terminate_cause", QMDPI_DT_UINT32, 0},
    {radius::kProtocol, radius::kAcctOutputOctets, "acct_output_octets", QMDPI_DT_UINT32, 0},
    {radius::kProtocol, radius::kAcctInputOctets, "acct_input_octets", QMDPI_DT_UINT32, 0},
    {radius::kProtocol, radius::kId, "id", QMDPI_DT_UINT8, 0},
    {radius::kProtocol, radius::kEvent15, "event_15", QMDPI_DT_STRING, 0},
    {radius::kProtocol, radius::kStartTime, "start_time", QMDPI_DT_TIMEVAL, 0},
    {radius::kProtocol, radius::kStopTime, "stop_time", QMDPI_DT_TIMEVAL, 0},
    {radius::kProtocol, radius::kNasPortType, "nas_port_type", QMDPI_DT_UINT32, 0},
    {radius::kProtocol, radius::kNasPortId, "nas_port_id", QMDPI_DT_STRING, 0},
    {radius::kProtocol, radius::kSessionTimeout, "session_timeout", QMDPI_DT_UINT32, 0},
    {radius::kProtocol, radius::kIdleTimeout, "idle_timeout", QMDPI_DT_UINT32, 0},
    {radius::kProtocol, radius::kNasIpv6, "nas_ipv6", QMDPI_DT_IPV6, 0},
    {radius::kProtocol, radius::kLoginIpv6Host, "login_ipv6_host", QMDPI_DT_IPV6, 0},
    {radius::kProtocol, radius::kFramedIpv6Route, "framed_ipv6_route", QMDPI_DT_STRING, 0},
    {radius::kProtocol, radius::kFramedIpv6Pool, "framed_ipv6_pool", QMDPI_DT_STRING, 0},
    {radius::kProtocol, radius::kAvpType, "avp_type", QMDPI_DT_UINT8, 0},
    {radius::kProtocol, radius::kAvpInteger, "avp_integer", QMDPI_DT_UINT32, 30},
    {radius::kProtocol, radius::kAvpEnum, "avp_enum", QMDPI_DT_UINT32, 30},
    {radius::kProtocol, radius::kAvpTime, "avp_time", QMDPI_DT_TIMEVAL, 30},
    {radius::kProtocol, radius::kAvpText, "avp_text", QMDPI_DT_STRING, 30},
    {radius::kProtocol, radius::kAvpString, "avp_string", QMDPI_DT_BINARY, 30},
    {radius::kProtocol, radius::kAvpIpv4addr, "avp_ipv4addr", QMDPI_DT_IPV4, 30},
    {radius::kProtocol, radius::kAvpIpv6addr, "avp_ipv6addr", QMDPI_DT_IPV6, 30},
    {radius::kProtocol, radius::kAvpIpv6prefix, "avp_ipv6prefix", QMDPI_DT_BINARY, 30},
    {radius::kProtocol, radius::kVendorId, "vendor_id", QMDPI_DT_UINT32, 30},
    {radius::kProtocol, radius::kAvpIpv4prefix, "avp_ipv4prefix", QMDPI_DT_BINARY, 30},
    {radius::kProtocol, radius::kAvpInteger64, "avp_integer64", QMDPI_DT_UINT64, 30},
    {radius::kProtocol, radius::kAvpIfid, "avp_ifid", QMDPI_DT_BINARY, 30},
    {radius::kProtocol, radius::kSgsnIp, "sgsn_ip", QMDPI_DT_IPV4, 0},
    {radius::kProtocol, radius::kSgsnMcc, "sgsn_mcc", QMDPI_DT_STRING, 0},
    {radius::kProtocol, radius::kLogin, "login", QMDPI_DT_STRING, 0},
    {rpc::kProtocol, rpc::kProgram, "program", QMDPI_DT_UINT32, 0},
    {rpc::kProtocol, rpc::kXid, "xid", QMDPI_DT_UINT32, 0},
    {rpc::kProtocol, rpc::kMessageType, "message_type", QMDPI_DT_STRING, 0},
    // ONC RPC: the program picks the child protocol.
    // RTCP: sender and receiver reports, source descriptions (dpi/ids/rtcp.hpp).
    {rtcp::kProtocol, rtcp::kSdesCname, "sdes_cname", QMDPI_DT_STRING, 0},
    {rtcp::kProtocol, rtcp::kSdesEmail, "sdes_email", QMDPI_DT_STRING, 0},
    {rtcp::kProtocol, rtcp::kSdesPhone, "sdes_phone", QMDPI_DT_STRING, 0},
    {rtcp::kProtocol, rtcp::kSdesLoc, "sdes_loc", QMDPI_DT_STRING, 0},
    {rtcp::kProtocol, rtcp::kSdesTool, "sdes_tool", QMDPI_DT_STRING, 0},
    {rtcp::kProtocol, rtcp::kSdesNote, "sdes_note", QMDPI_DT_STRING, 0},
    {rtcp::kProtocol, rtcp::kPacketType, "packet_type", QMDPI_DT_UINT8, 0},
    {rtcp::kProtocol, rtcp::kRrJitter, "rr_jitter", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kRrCumlost, "rr_cumlost", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kRrBlockSsrc, "rr_block_ssrc", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSsrc, "ssrc", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSrRtpTs, "sr_rtp_ts", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSrPktCount, "sr_pkt_count", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSrOctetCount, "sr_octet_count", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSrBlockSsrc, "sr_block_ssrc", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSrFcnlost, "sr_fcnlost", QMDPI_DT_UINT8, 0},
    {rtcp::kProtocol, rtcp::kSrCumlost, "sr_cumlost", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSrHighestseqnum, "sr_highestseqnum", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSrJitter, "sr_jitter", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSrLsr, "sr_lsr", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSrDlsr, "sr_dlsr", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kRrFcnlost, "rr_fcnlost", QMDPI_DT_UINT8, 0},
    {rtcp::kProtocol, rtcp::kRrHighestseqnum, "rr_highestseqnum", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kRrLsr, "rr_lsr", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kRrDlsr, "rr_dlsr", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kEvent32, "event_32", QMDPI_DT_STRING, 0},
    {rtcp::kProtocol, rtcp::kEvent33, "event_33", QMDPI_DT_STRING, 0},
    {rtcp::kProtocol, rtcp::kSrNtpTsMsw, "sr_ntp_ts_msw", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSrNtpTsLsw, "sr_ntp_ts_lsw", QMDPI_DT_UINT32, 0},
    {rtcp::kProtocol, rtcp::kSdesName, "sdes_name", QMDPI_DT_STRING, 0},
    // RTP: quality figures as the engine computes them (dpi/ids/rtp.hpp).
    {rtp::kProtocol, rtp::kLost, "lost", QMDPI_DT_UINT32, 0},
    {rtp::kProtocol, rtp::kUnseq, "unseq", QMDPI_DT_UINT32, 0},
    {rtp::kProtocol, rtp::kSsrc, "ssrc", QMDPI_DT_UINT32, 0},
    {rtp::kProtocol, rtp::kTimestamp, "timestamp", QMDPI_DT_UINT32, 0},
    {rtp::kProtocol, rtp::kMosSession, "mos_session", QMDPI_DT_DECIMAL, 0},
    {rtp::kProtocol, rtp::kRfactor, "rfactor", QMDPI_DT_DECIMAL, 0},
    {rtp::kProtocol, rtp::kSnumber, "snumber", QMDPI_DT_UINT16, 0},
    {rtp::kProtocol, rtp::kCodecName, "codec_name", QMDPI_DT_STRING, 0},
    {rtp::kProtocol, rtp::kPayloadData, "payload_data", QMDPI_DT_BINARY, 0},
    {rtp::kProtocol, rtp::kEndSession, "end_session", QMDPI_DT_UINT8, 0},
    {rtp::kProtocol, rtp::kCodecIndex, "codec_index", QMDPI_DT_UINT8, 0},
    {rtp::kProtocol, rtp::kSessionDuration, "session_duration", QMDPI_DT_TIMEVAL, 0},
    {rtp::kProtocol, rtp::kEvent798, "event_798", QMDPI_DT_NONE, 0},
    // RTCP: sender and receiver reports, source descriptions.
    // RTP: quality figures as the engine computes them.
    // SIP: message attributes under 24, call attributes under 522, SDP media members under 551.
    {sip::kProtocol, sip::kConfcallCaller, "confcall_caller", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kConfcallCallee, "confcall_callee", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kMimeType, "mime_type", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kReplyCode, "reply_code", QMDPI_DT_UINT32, sip::kMessage},
    {sip::kProtocol, sip::kCallId, "call_id", QMDPI_DT_STRING, sip::kCall},
    {sip::kProtocol, sip::kSessionDuration, "session_duration", QMDPI_DT_TIMEVAL, sip::kCall},
    {sip::kProtocol, sip::kSetupDelay, "setup_delay", QMDPI_DT_TIMEVAL, sip::kCall},
    {sip::kProtocol, sip::kReason, "reason", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCseq, "cseq", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kTimeBeforeSpk, "time_before_spk", QMDPI_DT_TIMEVAL, sip::kCall},
    {sip::kProtocol, sip::kVia, "via", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kContact, "contact", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kUri, "uri", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kRecordRoute, "record_route", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kPAssertedId, "p_asserted_id", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kRemotePartyId, "remote_party_id", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kMessage, "message", QMDPI_DT_NONE, 0},
    {sip::kProtocol, sip::kCallerNickname, "caller_nickname", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCalleeNickname, "callee_nickname", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kConnectionInfoAddr, "connection_info_addr", QMDPI_DT_IPV4, sip::kMessage},
    {sip::kProtocol, sip::kConnectionInfoAddrType, "connection_info_addr_type", QMDPI_DT_STRING,
     sip::kMessage},
    {sip::kProtocol, sip::kConnectionInfoNetType, "connection_info_net_type", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kUserId, "user_id", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCallerDomain, "caller_domain", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCalleeDomain, "callee_domain", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCallerUserAgent, "caller_user_agent", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCalleeUserAgent, "callee_user_agent", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCallerServerAgent, "caller_server_agent", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCalleeServerAgent, "callee_server_agent", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kServerAgent, "server_agent", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kFrom, "from", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kTo, "to", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kRequestCallId, "request_call_id", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCallerE164, "caller_e164", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCalleeE164, "callee_e164", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kConnectionInfoAddrV6, "connection_info_addr_v6", QMDPI_DT_IPV6, sip::kMessage},
    {sip::kProtocol, sip::kFromTag, "from_tag", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kToTag, "to_tag", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCallerUserPhone, "caller_user_phone", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCalleeUserPhone, "callee_user_phone", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kDate, "date", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kProxyAuthorization, "proxy_authorization", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kWwwAuthenticate, "www_authenticate", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kAlertInfo, "alert_info", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCallInfo, "call_info", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kAcceptLanguage, "accept_language", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kCallDuration, "call_duration", QMDPI_DT_TIMEVAL, sip::kCall},
    {sip::kProtocol, sip::kCall, "call", QMDPI_DT_NONE, 0},
    {sip::kProtocol, sip::kCallee, "callee", QMDPI_DT_STRING, sip::kCall},
    {sip::kProtocol, sip::kCaller, "caller", QMDPI_DT_STRING, sip::kCall},
    {sip::kProtocol, sip::kMedia, "media", QMDPI_DT_NONE, sip::kMessage},
    {sip::kProtocol, sip::kMethod, "method", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kSubject, "subject", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kUserAgent, "user_agent", QMDPI_DT_STRING, sip::kMessage},
    {sip::kProtocol, sip::kMediaAttrType, "media_attr_type", QMDPI_DT_INT32, sip::kMedia},
    {sip::kProtocol, sip::kMediaAttrEncoding, "media_attr_encoding", QMDPI_DT_STRING, sip::kMedia},
    {sip::kProtocol, sip::kMediaAttrRate, "media_attr_rate", QMDPI_DT_STRING, sip::kMedia},
    {sip::kProtocol, sip::kMediaAttrParam, "media_attr_param", QMDPI_DT_STRING, sip::kMedia},
    {sip::kProtocol, sip::kMediaAttrLabel, "media_attr_label", QMDPI_DT_STRING, sip::kMedia},
    {sip::kProtocol, sip::kMediaAttrAddr, "media_attr_addr", QMDPI_DT_IPV4, sip::kMedia},
    {sip::kProtocol, sip::kMediaAttrPort, "media_attr_port", QMDPI_DT_UINT16, sip::kMedia},
    {sip::kProtocol, sip::kMediaAttrChannel, "media_attr_channel", QMDPI_DT_STRING, sip::kMedia},
    {sip::kProtocol, sip::kMediaAttrValue, "media_attr_value", QMDPI_DT_STRING, sip::kMedia},
    {sip::kProtocol, sip::kMediaType, "media_type", QMDPI_DT_STRING, sip::kCall},
    {sip::kProtocol, sip::kDataPort, "data_port", QMDPI_DT_UINT16, sip::kCall},
    {sip::kProtocol, sip::kMediaProto, "media_proto", QMDPI_DT_STRING, sip::kCall},
    {sip::kProtocol, sip::kMediaFormat, "media_format", QMDPI_DT_STRING, sip::kCall},
    {sip::kProtocol, sip::kCallerAddr, "caller_addr", QMDPI_DT_IPV4, sip::kCall},
    {sip::kProtocol, sip::kCalleeAddr, "callee_addr", QMDPI_DT_IPV4, sip::kCall},
    {sip::kProtocol, sip::kCallerPort, "caller_port", QMDPI_DT_UINT16, sip::kCall},
    {sip::kProtocol, sip::kCalleePort, "callee_port", QMDPI_DT_UINT16, sip::kCall},
    {sip::kProtocol, sip::kStartTime, "start_time", QMDPI_DT_TIMEVAL, sip::kCall},
    {sip::kProtocol, sip::kEndStatus, "end_status", QMDPI_DT_STRING, sip::kCall},
    {sip::kProtocol, sip::kMediaAttrAddrV6, "media_attr_addr_v6", QMDPI_DT_STRING, sip::kMedia},
    {sip::kProtocol, sip::kCallerAddrV6, "caller_addr_v6", QMDPI_DT_IPV6, sip::kCall},
    {sip::kProtocol, sip::kCalleeAddrV6, "callee_addr_v6", QMDPI_DT_IPV6, sip::kCall},
    // SMB: 14 pairs a request with its response.
    // SMB: 14 pairs a request with its response (dpi/ids/smb.hpp).
    {smb::kProtocol, smb::kService, "service", QMDPI_DT_STRING, 0},
    {smb::kProtocol, smb::kDomain, "domain", QMDPI_DT_STRING, 0},
    {smb::kProtocol, smb::kNativeOs, "native_os", QMDPI_DT_STRING, 0},
    {smb::kProtocol, smb::kUserId, "user_id", QMDPI_DT_UINT32, 0},
    {smb::kProtocol, smb::kNtStatus, "nt_status", QMDPI_DT_UINT32, 0},
    {smb::kProtocol, smb::kMessageId, "message_id", QMDPI_DT_UINT64, 0},
    {smb::kProtocol, smb::kCommand, "command", QMDPI_DT_STRING, 0},
    {smb::kProtocol, smb::kSearchAttributes, "search_attributes", QMDPI_DT_UINT16, 0},
    {smb::kProtocol, smb::kSearchPattern, "search_pattern", QMDPI_DT_STRING, 0},
    {smb::kProtocol, smb::kPath, "path", QMDPI_DT_STRING, 0},
    {smb::kProtocol, smb::kDialect, "dialect", QMDPI_DT_STRING, 0},
    {smb::kProtocol, smb::kFilename, "filename", QMDPI_DT_STRING, 0},
    {smb::kProtocol, smb::kFilesize, "filesize", QMDPI_DT_UINT64, 0},
    {smb::kProtocol, smb::kLogin, "login", QMDPI_DT_STRING, 0},
    {smb::kProtocol, smb::kTransactionMarker, "transaction_marker", QMDPI_DT_NONE, 0},
    // SMTP: one turn of the mail conversation; attachments closed by 513.
    {smtp::kProtocol, smtp::kSenderMailFrom, "sender_mail_from", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kSenderDomain, "sender_domain", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceiverRcptTo, "receiver_rcpt_to", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceiverDomain, "receiver_domain", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kStartTime, "start_time", QMDPI_DT_TIMEVAL, 0},
    {smtp::kProtocol, smtp::kStopTime, "stop_time", QMDPI_DT_TIMEVAL, 0},
    {smtp::kProtocol, smtp::kDuration, "duration", QMDPI_DT_TIMEVAL, 0},
    {smtp::kProtocol, smtp::kResponseCode, "response_code", QMDPI_DT_UINT32, 0},
    {smtp::kProtocol, smtp::kSenderServer, "sender_server", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kServerAgent, "server_agent", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kAttachEnd, "attach_end", QMDPI_DT_NONE, 0},
    {smtp::kProtocol, smtp::kAttachContent, "attach_content", QMDPI_DT_BINARY, 0},
    {smtp::kProtocol, smtp::kAttachDisposition, "attach_disposition", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kAttachFilename, "attach_filename", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kAttachSize, "attach_size", QMDPI_DT_UINT32, 0},
    {smtp::kProtocol, smtp::kAttachType, "attach_type", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kContent, "content", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kDate, "date", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kLogin, "login", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kMethod, "method", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kMimeType, "mime_type", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kMessageId, "message_id", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kPassword, "password", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceiver, "receiver", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceiverAlias, "receiver_alias", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceiverEmail, "receiver_email", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceiverType, "receiver_type", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReplyTo, "reply_to", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kSender, "sender", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kSenderAlias, "sender_alias", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kSenderEmail, "sender_email", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kSubject, "subject", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kUserAgent, "user_agent", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kGreetingMessage, "greeting_message", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kContentTransferEncoding, "content_transfer_encoding", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceivedFromName, "received_from_name", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceivedFromIp, "received_from_ip", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceivedByName, "received_by_name", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceivedByIp, "received_by_ip", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceivedWith, "received_with", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceivedDate, "received_date", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kXmailer, "xmailer", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kAttachTransferEncoding, "attach_transfer_encoding", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kContentBody, "content_body", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kAttachContentDecoded, "attach_content_decoded", QMDPI_DT_BINARY, 0},
    {smtp::kProtocol, smtp::kServerResponse, "server_response", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kReceivedServerAgent, "received_server_agent", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kHeaderRaw, "header_raw", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kFileType, "file_type", QMDPI_DT_STRING, 0},
    {smtp::kProtocol, smtp::kAttachSizeDecoded, "attach_size_decoded", QMDPI_DT_UINT32, 0},
    // SNMP: the method (PDU type) is the parent of the PDU's fields; 2, 5, 7 and 4 are one binding.
    {snmp::kProtocol, snmp::kCommunity, "community", QMDPI_DT_STRING, 0},
    {snmp::kProtocol, snmp::kOid, "oid", QMDPI_DT_STRING, snmp::kMethod},
    {snmp::kProtocol, snmp::kRequestId, "request_id", QMDPI_DT_UINT32, snmp::kMethod},
    {snmp::kProtocol, snmp::kVarbindEnd, "varbind_end", QMDPI_DT_NONE, snmp::kMethod},
    {snmp::kProtocol, snmp::kValueRaw, "value_raw", QMDPI_DT_BINARY, snmp::kMethod},
    {snmp::kProtocol, snmp::kValueType, "value_type", QMDPI_DT_STRING, snmp::kMethod},
    {snmp::kProtocol, snmp::kMethod, "method", QMDPI_DT_STRING, 0},
    {snmp::kProtocol, snmp::kName, "name", QMDPI_DT_STRING, snmp::kMethod},
    {snmp::kProtocol, snmp::kVersion, "version", QMDPI_DT_UINT32, 0},
    {snmp::kProtocol, snmp::kTransactionMarker, "transaction_marker", QMDPI_DT_NONE, 0},
    // SSH.
    {ssh::kProtocol, ssh::kResponseTime, "response_time", QMDPI_DT_TIMEVAL, 0},
    // TDS: its error code is a signed number of its own term.
    {tds::kProtocol, tds::kHostname, "hostname", QMDPI_DT_STRING, 0},
    {tds::kProtocol, tds::kApplication, "application", QMDPI_DT_STRING, 0},
    {tds::kProtocol, tds::kServer, "server", QMDPI_DT_STRING, 0},
    {tds::kProtocol, tds::kLibrary, "library", QMDPI_DT_STRING, 0},
    {tds::kProtocol, tds::kDbname, "dbname", QMDPI_DT_STRING, 0},
    {tds::kProtocol, tds::kLanguage, "language", QMDPI_DT_STRING, 0},
    {tds::kProtocol, tds::kRpcProcName, "rpc_proc_name", QMDPI_DT_STRING, 0},
    {tds::kProtocol, tds::kLoginEncrypted, "login_encrypted", QMDPI_DT_UINT8, 0},
    {tds::kProtocol, tds::kLogin, "login", QMDPI_DT_STRING, 0},
    {tds::kProtocol, tds::kPassword, "password", QMDPI_DT_STRING, 0},
    {tds::kProtocol, tds::kQuery, "query", QMDPI_DT_STRING, 0},
    {tds::kProtocol, tds::kSqlErrorCode, "sql_error_code", QMDPI_DT_INT32, 0},
    {tds::kProtocol, tds::kResultRowCount, "result_row_count", QMDPI_DT_UINT32, 0},
    // TNS: what the connect descriptor and the data calls name (dpi/ids/tns.hpp).
    {tns::kProtocol, tns::kDbname, "dbname", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kVersion, "version", QMDPI_DT_UINT32, 0},
    {tns::kProtocol, tns::kServerHostname, "server_hostname", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kServerOs, "server_os", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kClientOs, "client_os", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kClientHostname, "client_hostname", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kClientProgramPath, "client_program_path", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kClientProgramName, "client_program_name", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kMtu, "mtu", QMDPI_DT_UINT32, 0},
    {tns::kProtocol, tns::kLogin, "login", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kPassword, "password", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kQuery, "query", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kSqlErrorCode, "sql_error_code", QMDPI_DT_STRING, 0},
    {tns::kProtocol, tns::kResultRowCount, "result_row_count", QMDPI_DT_UINT32, 0},
    // Diameter: header fields, then the AVPs it knows (dpi/ids/diameter.hpp).
    {diameter::kProtocol, diameter::kCommandCode, "command_code", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kApplicationId, "application_id", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kHopByHopId, "hop_by_hop_id", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kEndToEndId, "end_to_end_id", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kFramedIp, "framed_ip", QMDPI_DT_IPV4, 0},
    {diameter::kProtocol, diameter::kSessionId, "session_id", QMDPI_DT_STRING, 0},
    {diameter::kProtocol, diameter::kTerminateCause, "terminate_cause", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kNasIp, "nas_ip", QMDPI_DT_IPV4, 0},
    {diameter::kProtocol, diameter::kNasPortId, "nas_port_id", QMDPI_DT_STRING, 0},
    {diameter::kProtocol, diameter::kCalledStationId, "called_station_id", QMDPI_DT_STRING, 0},
    {diameter::kProtocol, diameter::kCallingStationId, "calling_station_id", QMDPI_DT_STRING, 0},
    {diameter::kProtocol, diameter::kNasId, "nas_id", QMDPI_DT_STRING, 0},
    {diameter::kProtocol, diameter::kNasPort, "nas_port", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kOriginHost, "origin_host", QMDPI_DT_STRING, 0},
    {diameter::kProtocol, diameter::kDestinationHost, "destination_host", QMDPI_DT_STRING, 0},
    {diameter::kProtocol, diameter::kNasPortType, "nas_port_type", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kResultCode, "result_code", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kAuthRequestType, "auth_request_type", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kAcctSessionId, "acct_session_id", QMDPI_DT_STRING, 0},
    {diameter::kProtocol, diameter::kAcctMultiSessionId, "acct_multi_session_id", QMDPI_DT_STRING, 0},
    {diameter::kProtocol, diameter::kAcctSubSessionId, "acct_sub_session_id", QMDPI_DT_UINT64, 0},
    {diameter::kProtocol, diameter::kAcctInputOctets, "acct_input_octets", QMDPI_DT_UINT64, 0},
    {diameter::kProtocol, diameter::kAcctOutputOctets, "acct_output_octets", QMDPI_DT_UINT64, 0},
    {diameter::kProtocol, diameter::kAcctRecordType, "acct_record_type", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kAcctRecordNumber, "acct_record_number", QMDPI_DT_UINT32, 0},
    {diameter::kProtocol, diameter::kCommandFlags, "command_flags", QMDPI_DT_UINT8, 0},
    {diameter::kProtocol, diameter::kLogin, "login", QMDPI_DT_STRING, 0},
    {diameter::kProtocol, diameter::kTransactionMarker, "transaction_marker", QMDPI_DT_NONE, 0},
    {smpp::kProtocol, smpp::kContent, "content", QMDPI_DT_STRING, 0},
    {smpp::kProtocol, smpp::kReceiver, "receiver", QMDPI_DT_STRING, 0},
    {smpp::kProtocol, smpp::kSender, "sender", QMDPI_DT_STRING, 0},
    // SMPP.
    // Modbus: a message's MBAP header, function code and its fields (dpi/ids/modbus.hpp).
    {modbus::kProtocol, modbus::kTransactionId, "transaction_id", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kProtocolId, "protocol_id", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kLength, "length", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kUnitIdentifier, "unit_identifier", QMDPI_DT_UINT8, 0},
    {modbus::kProtocol, modbus::kFunctionCode, "function_code", QMDPI_DT_UINT8, 0},
    {modbus::kProtocol, modbus::kFunctionSubcode, "function_subcode", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kExceptionCode, "exception_code", QMDPI_DT_UINT8, 0},
    {modbus::kProtocol, modbus::kPdu, "pdu", QMDPI_DT_BINARY, 0},
    {modbus::kProtocol, modbus::kStartingAddress, "starting_address", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kQuantityOfCoils, "quantity_of_coils", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kOutputAddress, "output_address", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kOutputValue, "output_value", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kQuantityOfOutputs, "quantity_of_outputs", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kByteCount, "byte_count", QMDPI_DT_UINT8, 0},
    {modbus::kProtocol, modbus::kRequestDataLength, "request_data_length", QMDPI_DT_UINT8, 0},
    {modbus::kProtocol, modbus::kReferenceType, "reference_type", QMDPI_DT_UINT8, 0},
    {modbus::kProtocol, modbus::kFileNumber, "file_number", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kRecordNumber, "record_number", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kRecordLength, "record_length", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kRecordData, "record_data", QMDPI_DT_BINARY, 0},
    {modbus::kProtocol, modbus::kReferenceAddress, "reference_address", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kAndMask, "and_mask", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kOrMask, "or_mask", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kWriteRegistersValue, "write_registers_value", QMDPI_DT_BINARY, 0},
    {modbus::kProtocol, modbus::kFifoPointerAddress, "fifo_pointer_address", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kMeiType, "mei_type", QMDPI_DT_UINT8, 0},
    {modbus::kProtocol, modbus::kRespDataLength, "resp_data_length", QMDPI_DT_UINT8, 0},
    {modbus::kProtocol, modbus::kReadRegistersValue, "read_registers_value", QMDPI_DT_BINARY, 0},
    {modbus::kProtocol, modbus::kFifoCount, "fifo_count", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kInvalidCodes, "invalid_codes", QMDPI_DT_STRING, 0},
    {modbus::kProtocol, modbus::kCoilStatus, "coil_status", QMDPI_DT_BINARY, 0},
    {modbus::kProtocol, modbus::kOutputData, "output_data", QMDPI_DT_BINARY, 0},
    {modbus::kProtocol, modbus::kStatus, "status", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kEventCount, "event_count", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kMessageCount, "message_count", QMDPI_DT_UINT16, 0},
    {modbus::kProtocol, modbus::kEvents, "events", QMDPI_DT_BINARY, 0},
    {modbus::kProtocol, modbus::kOutputsValue, "outputs_value", QMDPI_DT_BINARY, 0},
    {modbus::kProtocol, modbus::kFileRespLength, "file_resp_length", QMDPI_DT_UINT8, 0},
    {modbus::kProtocol, modbus::kErrorCode, "error_code", QMDPI_DT_UINT8, 0},
    {modbus::kProtocol, modbus::kEvent44, "event_44", QMDPI_DT_STRING, 0},
    {modbus::kProtocol, modbus::kTransactionMarker, "transaction_marker", QMDPI_DT_NONE, 0},
};

}  // namespace catalogue_table

using catalogue_table::kAttributes;
using catalogue_table::kProtocols;

std::span<const ProtocolEntry> protocols() { return kProtocols; }
std::span<const AttrEntry> attributes() { return kAttributes; }

namespace {

// The handlers look entries up for every attribute they are handed: lookups by id go through an
// index made once instead of searching the catalogue. Protocol ids are small (a table); an
// attribute's (protocol, id) is hashed into open-addressed slots.
constexpr int kIdTable = 1024;
constexpr size_t kAttrSlotBits = 12;
constexpr size_t kAttrSlots = size_t{1} << kAttrSlotBits;
static_assert(std::size(kProtocols) < 0x7fff && std::size(kAttributes) * 2 <= kAttrSlots,
              "the catalogue outgrew its lookup index");

size_t attrSlot(int protocol, int id) {
    uint64_t key = uint64_t{static_cast<uint32_t>(protocol)} << 32 | static_cast<uint32_t>(id);
    return static_cast<size_t>((key * 0x9e3779b97f4a7c15u) >> (64 - kAttrSlotBits));
}

struct IdIndex {
    int16_t protocol[kIdTable];  // position in kProtocols, -1 when none
    int16_t attr[kAttrSlots];    // position in kAttributes, -1 for an empty slot
};

const IdIndex& idIndex() {
    static const IdIndex index = [] {
        IdIndex out{};
        std::fill(std::begin(out.protocol), std::end(out.protocol), int16_t{-1});
        for (size_t i = std::size(kProtocols); i-- > 0;)  // the first entry of an id wins
            if (kProtocols[i].id >= 0 && kProtocols[i].id < kIdTable)
                out.protocol[kProtocols[i].id] = static_cast<int16_t>(i);
        std::fill(std::begin(out.attr), std::end(out.attr), int16_t{-1});
        for (size_t i = 0; i < std::size(kAttributes); ++i) {
            size_t s = attrSlot(kAttributes[i].protocol, kAttributes[i].id);
            while (out.attr[s] >= 0) s = (s + 1) & (kAttrSlots - 1);
            out.attr[s] = static_cast<int16_t>(i);
        }
        return out;
    }();
    return index;
}

const AttrEntry* findOwnAttr(int protocol, int id) {
    const IdIndex& index = idIndex();
    for (size_t s = attrSlot(protocol, id);; s = (s + 1) & (kAttrSlots - 1)) {
        int16_t i = index.attr[s];
        if (i < 0) return nullptr;
        if (kAttributes[i].protocol == protocol && kAttributes[i].id == id) return &kAttributes[i];
    }
}

}  // namespace

const ProtocolEntry* findProtocol(int id) {
    if (id >= 0 && id < kIdTable) {
        int16_t i = idIndex().protocol[id];
        return i < 0 ? nullptr : &kProtocols[i];
    }
    for (const auto& p : kProtocols)
        if (p.id == id) return &p;
    return nullptr;
}

const ProtocolEntry* findProtocol(const char* name) {
    if (!name) return nullptr;
    for (const auto& p : kProtocols)
        if (std::strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

const AttrEntry* findAttr(int protocol, int id) {
    if (const AttrEntry* own = findOwnAttr(protocol, id)) return own;
    return findOwnAttr(0, id);
}

const AttrEntry* findAttr(int protocol, const char* name) {
    if (!name) return nullptr;
    for (const auto& a : kAttributes)
        if ((a.protocol == protocol || a.protocol == 0) && std::strcmp(a.name, name) == 0) return &a;
    return nullptr;
}

int vocabularyTypeOf(int attributeType) {
    // Vocabulary codes: int32 5, uint32 6, uint64 8, float 9, string 13, datetime 15, blob 19.
    switch (attributeType) {
        case QMDPI_DT_UINT8:
        case QMDPI_DT_UINT16:
        case QMDPI_DT_UINT32:
            return 6;
        case QMDPI_DT_UINT64:
            return 8;
        case QMDPI_DT_TIMEVAL:
            return 15;
        case QMDPI_DT_CBINARY:
        case QMDPI_DT_BINARY:
            return 19;
        case QMDPI_DT_DECIMAL:
            return 9;  // decimal text read as a float
        case QMDPI_DT_NONE:
            return 0;
        case 30:
        case QMDPI_DT_INT32:
            return 5;
        default:
            return 13;  // text, ours or formatted by the engine (addresses among them)
    }
}

}  // namespace dpi
