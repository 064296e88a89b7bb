// The catalogue against the handlers: every attribute their tables and their own code name is
// catalogued under its protocol, types agree wherever a term is fed, and parents keep messages apart.
// The handlers' rows come from the handler table itself; protocols whose handler is still to come
// keep their rows here until their line enters the table.
#include "dpi/support/dpi_engine.hpp"

#include <qosmos/ProtocolHandlerFactory.hpp>

#include <dpi/qmdpi.h>
#include <gtest/gtest.h>
#include <dpi/catalogue.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dpi_catalogue_test {

// Per protocol whose handler is not in the handler table yet, its attributes as "id term" pairs:
// the term-table rows (the end mark excepted), the attributes the handler reads by number, and
// (term "-") the ones registered without a term. "*" marks a term the handler sets itself; every
// other term is set from the value by its data type, so its vocabulary type is the one the
// attribute's type converts to.
struct HandlerAttrs {
    int protocol;
    const char* rows;
};
const HandlerAttrs kAwaitingHandler[] = {
    {186,
     "514 *email.attach-content 693 *email.attach-content-decoded 515 email.attach-disposition "
     "516 email.attach-filename 519 email.attach-size 857 email.attach-size-decoded "
     "659 email.attach-transfer-encoding 520 email.attach-type 530 email.content 680 email.content-body "
     "649 email.content-transfer-encoding 532 email.date 806 email.file-type 631 email.greeting-message "
     "805 *email.header-raw 550 email.login 555 email.method 556 email.mime-type 557 email.message-id "
     "578 email.password 655 email.received-by-ip 654 email.received-by-name 657 email.received-date "
     "652 email.received-from-ip 651 email.received-from-name 749 email.received-server-agent "
     "656 email.received-with 585 email.receiver 586 email.receiver-alias 593 email.receiver-email "
     "597 email.receiver-type 598 email.reply-to 600 email.sender 601 email.sender-alias "
     "602 email.sender-email 694 email.server-response 607 email.subject 626 email.user-agent "
     "658 email.xmailer 2 smtp.sender-mail-from 3 smtp.sender-domain 5 smtp.receiver-rcpt-to "
     "6 smtp.receiver-domain 8 smtp.start-time 9 smtp.stop-time 10 *smtp.duration 11 smtp.response-code "
     "12 smtp.sender-server 13 smtp.server-agent 513 -"},
    {147,
     "514 email.attach-content 693 email.attach-content-decoded 515 email.attach-disposition "
     "516 email.attach-filename 659 email.attach-transfer-encoding 520 email.attach-type "
     "530 email.content 680 email.content-body 649 email.content-transfer-encoding 532 email.date "
     "806 email.file-type 805 *email.header-raw 631 email.greeting-message 550 email.login "
     "641 email.login-server 555 email.method 556 email.mime-type 553 email.message-id "
     "578 email.password 655 email.received-by-ip 654 email.received-by-name 657 email.received-date "
     "652 email.received-from-ip 651 email.received-from-name 749 email.received-server-agent "
     "656 email.received-with 585 email.receiver 586 email.receiver-alias 593 email.receiver-email "
     "597 email.receiver-type 598 email.reply-to 600 email.sender 601 email.sender-alias "
     "602 email.sender-email 694 email.server-response 607 email.subject 626 email.user-agent "
     "658 email.xmailer"},
    {75,
     "550 email.login 578 email.password 641 email.login-server 631 email.greeting-message "
     "626 email.user-agent 555 email.method 694 email.server-response 553 email.message-id "
     "607 email.subject 532 email.date 556 email.mime-type 598 email.reply-to 600 email.sender "
     "601 email.sender-alias 602 email.sender-email 585 email.receiver 586 email.receiver-alias "
     "593 email.receiver-email 597 email.receiver-type 679 email.content-header 680 email.content-body "
     "516 email.attach-filename 693 email.attach-content-decoded 518 email.attach-mime-type "
     "659 email.attach-transfer-encoding 651 email.received-from-name 652 email.received-from-ip "
     "654 email.received-by-name 655 email.received-by-ip 657 email.received-date "
     "749 email.received-server-agent 656 email.received-with 535 *imap.event 566 *imap.event "
     "643 *imap.event 695 - 701 -"},
    {45,
     "1 ftp.data-port 2 ftp.loadway 3 ftp.offset 5 ftp.reply-code 6 *ftp.reply-content "
     "7 *ftp.transfer-duration 10 ftp.method-parameter 531 ftp.content-type 541 ftp.filename "
     "542 ftp.filesize 546 ftp.inherent-parent 550 ftp.login 555 ftp.method 578 ftp.password "
     "631 ftp.greeting-message"},
    {29,
     "1 dhcp.current-client-ip 2 dhcp.new-client-ip 3 dhcp.server-ip 4 dhcp.relay-ip 5 dhcp.client-mac "
     "6 dhcp.server-name 7 dhcp.message-type 8 dhcp.new-client-subnet 9 dhcp.gateway-ip 10 dhcp.dns-ip "
     "11 dhcp.filename 13 *dhcp.option-type 16 dhcp.circuit-id 17 dhcp.remote-id-type "
     "18 dhcp.remote-id-subtype 19 dhcp.lease-time 20 dhcp.remote-id 23 dhcp.event "
     "24 dhcp.transaction-id 25 *dhcp.option-value 26 dhcp.host-name 27 dhcp.domain-name "
     "28 dhcp.client-fqdn"},
    {208,
     "1 tds.hostname 2 tds.application 3 tds.server 4 tds.library 5 tds.dbname 6 tds.language "
     "7 tds.rpc-proc-name 12 tds.login-encrypted 550 tds.login 578 tds.password 581 tds.query "
     "845 database.sql-error-code-int 848 *database.result-row-count"},
    {213,
     "1 tns.dbname 2 tns.version 3 tns.server-hostname 4 tns.server-os 6 tns.client-os "
     "7 tns.client-hostname 8 tns.client-program-path 9 tns.client-program-name 13 tns.mtu 550 tns.login "
     "578 tns.password 581 *tns.query 848 database.result-row-count 845 database.sql-error-code"},
    {110,
     "550 email.login 641 email.login-server 512 email.action 607 email.subject 530 email.content "
     "681 email.importance 600 email.sender 601 email.sender-alias 602 email.sender-email "
     "585 email.receiver 586 email.receiver-alias 593 email.receiver-email 516 email.attach-filename "
     "519 email.attach-size 572 email.msglist-sender 576 email.msglist-subject 575 email.msglist-size "
     "569 email.msglist-receiver 571 email.msglist-receiver-email 616 email.contact-email "
     "615 email.contact-alias 1 mapi.host 2 mapi.domain 3 mapi.authtype 7 mapi.size "
     "8 mapi.msg-sensibility 10 mapi.appoinment-location 11 mapi.email-type 532 mapi.date"},
    {738, "530 smpp.content 585 smpp.receiver 600 smpp.sender"},
    {198, "1 *ssh.response-time"},
    {158,
     "1 radius.calling-station-id 2 radius.framed-ip 3 radius.account-session-id 4 radius.status "
     "5 radius.code 6 radius.called-station-id 7 radius.nas-id 8 radius.nas-ip 9 radius.nas-port "
     "10 radius.callback-number 11 radius.terminate-cause 12 radius.acct-output-octets "
     "13 radius.acct-input-octets 14 radius.id 15 radius.event 16 radius.start-time 17 radius.stop-time "
     "18 radius.nas-port-type 19 radius.nas-port-id 20 radius.session-timeout 21 radius.idle-timeout "
     "23 radius.nas-ipv6 26 radius.login-ipv6-host 27 radius.framed-ipv6-route "
     "28 radius.framed-ipv6-pool 30 - 31 - 32 - 33 - 34 - 35 - 36 - 37 - 38 - 39 radius.vendor-id 40 - "
     "41 - 42 - 43 radius.sgsn-ip 44 radius.sgsn-mcc 550 radius.login"},
    {602,
     "1 diameter.command-code 2 diameter.application-id 3 diameter.hop-by-hop-id "
     "4 diameter.end-to-end-id 5 diameter.framed-ip 6 diameter.session-id 7 diameter.terminate-cause "
     "8 diameter.nas-ip 9 diameter.nas-port-id 10 diameter.called-station-id "
     "11 diameter.calling-station-id 12 diameter.nas-id 13 diameter.nas-port 14 diameter.origin-host "
     "15 diameter.destination-host 16 diameter.nas-port-type 17 diameter.result-code "
     "18 diameter.auth-request-type 19 diameter.acct-session-id 20 diameter.acct-multi-session-id "
     "21 diameter.acct-sub-session-id 22 diameter.acct-input-octets 23 diameter.acct-output-octets "
     "24 diameter.acct-record-type 25 diameter.acct-record-number 26 diameter.command-flags "
     "550 diameter.login 643 diameter.event"},
    {190,
     "1 snmp.community 2 *snmp.oid 3 snmp.request-id 4 *snmp.varbind-list 5 *snmp.value-raw "
     "7 *snmp.value-type 555 snmp.method 577 snmp.name 608 snmp.version 643 snmp.event"},
    {100,
     "1 ldap.message-type 2 ldap.message-id 3 - 4 - 5 ldap.contains-sasl 6 - 7 - 9 - 10 - "
     "11 ldap.hostname 13 ldap.attribute-description 14 ldap.assertion-value 16 - 552 - 577 -"},
    {2822,
     "1 modbus.transaction-id 2 modbus.protocol-id 3 modbus.length 4 modbus.unit-identifier "
     "5 modbus.function-code 6 modbus.function-subcode 7 modbus.exception-code 8 *modbus.pdu "
     "9 modbus.starting-address 10 modbus.quantity-of-coils 14 modbus.output-address "
     "15 modbus.output-value 17 modbus.quantity-of-outputs 18 modbus.byte-count "
     "19 modbus.request-data-length 20 modbus.reference-type 21 modbus.file-number "
     "22 modbus.record-number 23 modbus.record-length 24 modbus.record-data 25 modbus.reference-address "
     "26 modbus.and-mask 27 modbus.or-mask 28 modbus.write-registers-value "
     "29 modbus.fifo-pointer-address 30 modbus.mei-type 31 modbus.resp-data-length "
     "32 modbus.read-registers-value 33 modbus.fifo-count 34 modbus.invalid-codes 35 *modbus.coil-status "
     "36 modbus.output-data 37 modbus.status 38 modbus.event-count 39 modbus.message-count "
     "40 modbus.events 41 modbus.outputs-value 42 modbus.file-resp-length 43 modbus.error-code "
     "44 modbus.event 643 modbus.event"},
    {182,
     "1 sip.confcall-caller 2 sip.confcall-callee 4 sip.mime-type 7 sip.reply-code 8 sip.call-id "
     "9 *sip.session-duration 14 *sip.setup-delay 15 sip.reason 16 sip.cseq 17 *sip.time-before-spk "
     "18 sip.via 19 sip.contact 20 sip.uri 21 sip.record-route 22 sip.p-asserted-id "
     "23 sip.remote-party-id 24 sip.event 29 sip.caller-nickname 30 sip.callee-nickname "
     "32 sip.connection-info-addr 33 sip.connection-info-addr-type 34 sip.connection-info-net-type "
     "36 sip.user-id 38 sip.caller-domain 40 sip.callee-domain 43 sip.caller-user-agent "
     "44 sip.callee-user-agent 45 sip.caller-server-agent 46 sip.callee-server-agent 47 sip.server-agent "
     "48 sip.from 49 sip.to 50 sip.request-call-id 51 sip.caller-e164 52 sip.callee-e164 "
     "53 sip.connection-info-addr-v6 54 sip.from-tag 55 sip.to-tag 56 sip.caller-user-phone "
     "57 sip.callee-user-phone 58 sip.date 59 sip.proxy-authorization 60 sip.www-authenticate "
     "61 sip.alert-info 62 sip.call-info 63 sip.accept-language 521 *sip.call-duration 522 sip.event "
     "523 sip.callee 524 sip.caller 551 *sip.media-attr 555 sip.method 607 sip.subject "
     "626 sip.user-agent 663 *sip.media-attr 664 *sip.media-attr 665 *sip.media-attr 666 *sip.media-attr "
     "667 *sip.media-attr 668 *sip.media-attr 669 *sip.media-attr 670 *sip.media-attr "
     "671 *sip.media-attr 697 sip.media-type 698 sip.data-port 699 sip.media-proto 700 sip.media-format "
     "705 sip.caller-addr 706 sip.callee-addr 707 sip.caller-port 708 sip.callee-port 709 sip.start-time "
     "710 *sip.end-status 742 *sip.media-attr 743 sip.caller-addr-v6 744 sip.callee-addr-v6"},
    {175,
     "2 rtp.lost 3 rtp.unseq 5 *rtp.ssrc 6 rtp.timestamp 8 rtp.mos-session 9 rtp.rfactor 10 rtp.snumber "
     "11 *rtp.codec-name 12 rtp.payload-data 13 rtp.end-session 14 *rtp.codec-index "
     "17 *rtp.session-duration 798 *rtp.event"},
    {174,
     "7 rtcp.packet-type 11 rtcp.ssrc 1 rtcp.sdes-cname 577 rtcp.sdes-name 2 rtcp.sdes-email "
     "3 rtcp.sdes-phone 4 rtcp.sdes-loc 5 rtcp.sdes-tool 6 rtcp.sdes-note 10 rtcp.rr-block-ssrc "
     "28 rtcp.rr-fcnlost 9 rtcp.rr-cumlost 29 rtcp.rr-highestseqnum 8 rtcp.rr-jitter 30 rtcp.rr-lsr "
     "31 rtcp.rr-dlsr 34 rtcp.sr-ntp-ts-msw 35 rtcp.sr-ntp-ts-lsw 15 rtcp.sr-rtp-ts 16 rtcp.sr-pkt-count "
     "17 rtcp.sr-octet-count 19 rtcp.sr-block-ssrc 20 rtcp.sr-fcnlost 21 rtcp.sr-cumlost "
     "22 rtcp.sr-highestseqnum 23 rtcp.sr-jitter 24 rtcp.sr-lsr 25 rtcp.sr-dlsr 32 rtcp.event "
     "33 rtcp.event"},
    {131,
     "1 nfs.command 2 nfs.status 3 nfs.file-handle 4 nfs.filesize 5 nfs.offset 6 nfs.uid 7 nfs.gid "
     "9 nfs.type 10 *nfs.mode 11 nfs.event 14 nfs.symlink 530 nfs.content 541 nfs.filename "
     "608 nfs.version"},
    {118, "1 mount.event 3 mount.path 5 mount.event 6 mount.filehandle"},
    {167, "1 rpc.program 5 rpc.xid 6 rpc.message-type"},
    {185,
     "1 smb.service 3 smb.domain 4 smb.native-os 9 smb.user-id 11 smb.nt-status 14 - 15 smb.command "
     "17 smb.search-attributes 18 smb.search-pattern 20 smb.path 24 smb.dialect 541 smb.filename "
     "542 smb.filesize 550 smb.login 643 smb.event"},
    {90,
     "1 irc.nick-name 2 irc.server 4 irc.channel-name 5 irc.mode-status 6 irc.file-id 525 irc.event "
     "541 irc.filename 550 irc.login 552 irc.message 585 irc.receiver 600 irc.sender 639 irc.channel "
     "641 irc.login-server"},
    {94,
     "1 xmpp.nickname 3 xmpp.client-os 4 xmpp.file-chunk-sid 521 *xmpp.call-duration 523 xmpp.callee "
     "524 xmpp.caller 528 xmpp.contact-login 529 xmpp.contact-status 537 xmpp.message-encoding "
     "538 xmpp.event 539 xmpp.file-sender 540 xmpp.file-receiver 541 xmpp.filename 542 xmpp.file-size "
     "550 xmpp.login 552 xmpp.message 585 xmpp.receiver 600 xmpp.sender 608 xmpp.version 614 xmpp.event "
     "619 xmpp.file-chunk-length 620 xmpp.file-chunk-number 622 xmpp.file-chunk-content "
     "626 xmpp.user-agent 640 xmpp.contact-name 660 xmpp.call-id 705 xmpp.caller-address "
     "706 xmpp.callee-address 707 xmpp.caller-port 708 xmpp.callee-port 709 xmpp.start-time "
     "740 xmpp.file-sid"},
    {9,
     "1 amqp.major-version 2 amqp.minor-version 3 amqp.method 4 *amqp.response-time 5 amqp.revision "
     "6 amqp.type 7 amqp.event 8 amqp.class 10 amqp.server-major-version 11 amqp.server-minor-version "
     "12 amqp.exchange-type 13 amqp.routing-key 15 amqp.correlation-id"},
};

struct Row {
    int protocol, id;
    std::string term;  // empty: no term
    bool generic;
};

// The rows of the handler table's classes: their term tables (the end mark excepted; a term the
// line says the class stores with a type of its own is marked as set by the handler) and the extra
// attributes the registry registers for them.
std::vector<Row> tableRows() {
    std::vector<Row> out;
    for (const qosmos::handlers::HandlerDef& d : qosmos::handlers::handlerTable()) {
        const auto own = [&](const std::string& term) {
            for (const auto& [name, type] : d.storedTypes)
                if (term == name) return true;
            return false;
        };
        if (d.table)
            for (const qosmos::handlers::_TERM_ATTR_TUPLE* row = d.table();
                 row->attributeId != 0 || row->termName; ++row) {
                if (row->attributeId == QMDPI_ATTR_END_OF_MESSAGE || !row->termName) continue;
                out.push_back({row->protocolId ? row->protocolId : d.id, row->attributeId, row->termName,
                               !own(row->termName)});
            }
        for (int a : d.extraAttributes) out.push_back({d.id, a, "", false});
        if (d.ownAttributes)
            for (int a : d.ownAttributes())
                if (a != QMDPI_ATTR_END_OF_MESSAGE) out.push_back({d.id, a, "", false});
    }
    return out;
}

std::vector<Row> handlerRows() {
    std::vector<Row> out = tableRows();
    for (const auto& h : kAwaitingHandler) {
        std::istringstream in(h.rows);
        int id;
        std::string term;
        while (in >> id >> term) {
            bool own = term[0] == '*';
            if (own) term.erase(0, 1);
            if (term == "-") term.clear();
            out.push_back({h.protocol, id, term, !own && !term.empty()});
        }
    }
    return out;
}

// Every protocol with a handler: the table's and those still to come.
std::set<int> handlerProtocols() {
    std::set<int> out;
    for (const auto& d : qosmos::handlers::handlerTable()) out.insert(d.id);
    for (const auto& h : kAwaitingHandler) out.insert(h.protocol);
    return out;
}

TEST(CatalogueTest, HandlerRowsExistOnce) {
    ASSERT_FALSE(tableRows().empty());
    std::set<int> inTable;
    for (const auto& d : qosmos::handlers::handlerTable()) EXPECT_TRUE(inTable.insert(d.id).second) << d.id;
    for (const auto& h : kAwaitingHandler)
        EXPECT_FALSE(inTable.count(h.protocol)) << h.protocol << " has its line in the handler table now";
}

// Term id -> vocabulary type code of every shipped vocabulary file (index of the type name).
std::map<std::string, int> shippedVocabularyTypes() {
    static const std::array<const char*, 22> names = {
        "null",   "int8",  "uint8",  "int16",      "uint16",      "int32",  "uint32",     "int64",
        "uint64", "float", "double", "longdouble", "shortstring", "string", "longstring", "datetime",
        "date",   "time",  "char",   "blob",       "zblob",       "object"};
    static const std::regex term(R"re(<Term id="([^"]+)">\s*<Type>([a-z0-9]+)</Type>)re");
    std::map<std::string, int> out;
    for (const auto& file : std::filesystem::directory_iterator(MF_SOURCE_DIR "/etc/vocabularies")) {
        std::ifstream in(file.path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator m(text.begin(), text.end(), term), end; m != end; ++m)
            for (size_t i = 0; i < names.size(); ++i)
                if ((*m)[2] == names[i]) out[(*m)[1]] = static_cast<int>(i);
    }
    return out;
}

TEST(CatalogueTest, EveryAttributeTheHandlersNameIsCataloguedUnderItsProtocol) {
    std::set<std::pair<int, int>> named;
    for (const auto& r : handlerRows()) {
        named.insert({r.protocol, r.id});
        const dpi::AttrEntry* a = dpi::findAttr(r.protocol, r.id);
        ASSERT_NE(a, nullptr) << r.protocol << "/" << r.id << " " << r.term;
        EXPECT_EQ(a->protocol, r.protocol) << r.protocol << "/" << r.id;
    }
    // And nothing else under those protocols: a row the handlers do not know is a typo.
    for (int protocol : handlerProtocols())
        for (const auto& a : dpi::attributes())
            if (a.protocol == protocol)
                EXPECT_TRUE(named.count({a.protocol, a.id})) << a.protocol << "/" << a.id << " " << a.name;
}

TEST(CatalogueTest, TypesAgreeWhereverATermIsFedByValue) {
    const auto shipped = shippedVocabularyTypes();
    ASSERT_EQ(shipped.count("dns.transaction-id"), 1u);
    std::map<std::string, std::pair<int, std::string>> seen;  // term -> type, first feeder
    for (const auto& r : handlerRows()) {
        const dpi::AttrEntry* a = dpi::findAttr(r.protocol, r.id);
        if (!r.generic || !a || r.term.ends_with(".event")) continue;
        int type = dpi::vocabularyTypeOf(a->type);
        std::string who = std::to_string(r.protocol) + "/" + std::to_string(r.id);
        EXPECT_NE(type, 0) << who << " feeds " << r.term << " but carries no value";
        auto [it, fresh] = seen.insert({r.term, {type, who}});
        EXPECT_EQ(it->second.first, type) << r.term << ": " << it->second.second << " and " << who;
        if (auto v = shipped.find(r.term); v != shipped.end())
            EXPECT_EQ(v->second, type) << r.term << " fed by " << who;
    }
    EXPECT_TRUE(seen.count("http.cs-content") && seen.count("dns.host-addr"));
}

TEST(CatalogueTest, EveryHandlerAttributeRegistersByItsNames) {
    dpitest::Engine e;
    for (int id : handlerProtocols()) {
        const char* protocol = dpi::findProtocol(id)->name;
        for (const auto& a : dpi::attributes()) {
            if (a.protocol != id) continue;
            EXPECT_EQ(qmdpi_bundle_attr_register(e.bundle, protocol, a.name), 0) << protocol << " " << a.name;
            EXPECT_EQ(qmdpi_bundle_attr_unregister(e.bundle, protocol, a.name), 0)
                << protocol << " " << a.name;
        }
    }
}

TEST(CatalogueTest, ParentsKeepTheHandlersMessagesApart) {
    auto parent = [](int protocol, int id) {
        const dpi::AttrEntry* a = dpi::findAttr(protocol, id);
        return a ? a->parent : -1;
    };
    // SIP keys its events by parent: durations and the end status must land with the call id.
    for (int id : {9, 14, 17, 521, 709, 710}) EXPECT_EQ(parent(182, id), parent(182, 8)) << id;
    EXPECT_EQ(parent(182, 8), 522);
    EXPECT_EQ(parent(182, 50), 24);  // a message's own call id stays with the message
    for (int id : {663, 668, 669, 742}) EXPECT_EQ(parent(182, id), 551) << id;
    // AMQP, IMAP, NFS and SNMP put attributes without a parent under key 0, which no end mark
    // closes: the index attributes and a reply's fields need a parent to take their direction's key.
    for (auto [protocol, id] : std::initializer_list<std::pair<int, int>>{
             {75, 701}, {75, 695}, {75, 694}, {190, 3}, {131, 2}, {131, 3}, {9, 3}, {9, 4}})
        EXPECT_GT(parent(protocol, id), 0) << protocol << "/" << id;
    // RADIUS: every value of an AVP hangs under its type.
    for (int id : {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42}) EXPECT_EQ(parent(158, id), 30) << id;
}

}  // namespace dpi_catalogue_test
