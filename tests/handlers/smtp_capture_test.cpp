// SMTP end to end: swaks against an aiosmtpd server (tests/dpi/make_protocol_captures.sh) through
// the session library, the layer-3 proxy, the DPI plugin and the SMTP handler: one "smtp.event"
// per turn whose commands, reply codes, envelope and message headers equal tshark's, and whose
// attachment digests and extracted file equal the attached file.
#include "handlers/support/digest.hpp"
#include "qosmos/support/l3_support.hpp"

#include "dssl/support/tshark.hpp"

#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/SmtpProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace smtp_capture_test {

using namespace l3test;

std::string capture(const std::string& name) { return sourceFile("tests/dpi/captures/" + name); }

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using handlertest::hexDigest;

std::vector<std::string> blobs(const Event& e, const char* t) {
    std::vector<std::string> out;
    const auto range = e.equal_range(term(t));
    for (auto it = range.first; it != range.second; ++it) {
        const auto& blob = boost::get<ferrowind::Blob>(it->value);
        out.emplace_back(blob.get(), blob.length());
    }
    return out;
}

// The events of each client port, in the order they were made.
std::map<unsigned, std::vector<EventPtr>> smtpEvents(const std::string& file,
                                                     const std::set<std::string>& wanted,
                                                     const std::string& options = "") {
    auto proxy = makeProxy(wanted, options);
    proxy->setProcessorCount(2);
    std::map<unsigned, std::vector<EventPtr>> out;
    for (const auto& e : ofType(replay(file, proxy).events, "smtp.event"))
        out[u32s(*e, "flow.c-port").at(0)].push_back(e);
    return out;
}

const std::set<std::string> kFields = {"smtp.event",
                                       "email.method",
                                       "smtp.response-code",
                                       "smtp.sender-mail-from",
                                       "smtp.receiver-rcpt-to",
                                       "email.subject",
                                       "email.message-id",
                                       "email.attach-filename",
                                       "email.attach-content-decoded",
                                       "email.attach-content-decoded-md5-hash",
                                       "email.attach-content-md5-hash",
                                       "email.content-type",
                                       "email.password",
                                       "email.greeting-message",
                                       "flow.c-port"};

TEST(SmtpCaptureTest, OneEventPerTurnWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = capture("smtp_aiosmtpd.pcap");
    std::map<unsigned, std::vector<std::string>> commands, codes, from, to;
    for (const auto& row : tsharkFields(
             file, "smtp",
             {"tcp.srcport", "tcp.dstport", "smtp.req.command", "smtp.req.parameter", "smtp.response"})) {
        const unsigned client = static_cast<unsigned>(std::stoul(row[2].empty() ? row[1] : row[0]));
        if (!row[2].empty()) commands[client].push_back(row[2]);
        const std::string& p = row[3];
        if (row[2] == "MAIL" || row[2] == "RCPT")
            (row[2] == "MAIL" ? from : to)[client].push_back(
                p.substr(p.find('<') + 1, p.find('>') - p.find('<') - 1));
        if (!row[4].empty() && (row[4].size() == 3 || row[4][3] == ' '))
            codes[client].push_back(row[4].substr(0, 3));
    }
    const auto flows = smtpEvents(file, kFields);
    ASSERT_EQ(flows.size(), 3u);
    for (const auto& [port, events] : flows) {
        SCOPED_TRACE(port);
        std::vector<std::string> methods, replies, mailFrom, rcptTo;
        for (const auto& e : events) {
            // A turn is one command (or a message) and its reply; the greeting is a turn of its own.
            EXPECT_LE(texts(*e, "email.method").size(), 1u);
            for (const auto& m : texts(*e, "email.method")) methods.push_back(m);
            for (unsigned c : u32s(*e, "smtp.response-code")) replies.push_back(std::to_string(c));
            for (const auto& m : texts(*e, "smtp.sender-mail-from")) mailFrom.push_back(m);
            for (const auto& m : texts(*e, "smtp.receiver-rcpt-to")) rcptTo.push_back(m);
            EXPECT_EQ(u32s(*e, "smtp.response-code").size(), 1u);
        }
        EXPECT_EQ(methods, commands[port]);
        EXPECT_EQ(replies, codes[port]);
        EXPECT_EQ(mailFrom, from[port]);
        EXPECT_EQ(rcptTo, to[port]);
        EXPECT_EQ(events.size(), commands[port].size() + 1 + (commands[port].size() > 4 ? 1 : 0));
    }
    // The message headers, in the turn that carried the message.
    const auto imf = tsharkFields(file, "imf", {"tcp.srcport", "imf.subject", "imf.message_id"});
    ASSERT_EQ(imf.size(), 2u);
    for (const auto& row : imf) {
        std::vector<std::string> subjects, ids;
        for (const auto& e : flows.at(static_cast<unsigned>(std::stoul(row[0])))) {
            for (const auto& s : texts(*e, "email.subject")) subjects.push_back(s);
            for (const auto& s : texts(*e, "email.message-id")) ids.push_back(s);
        }
        EXPECT_EQ(ids, std::vector<std::string>{row[2]});
        // tshark shows the encoded word as sent; the handler gets it decoded.
        EXPECT_EQ(subjects,
                  std::vector<std::string>{row[1].rfind("=?", 0) == 0 ? "caf\xc3\xa9 report" : row[1]});
    }
}

TEST(SmtpCaptureTest, AttachmentDigestsAndFileEqualTheAttachedFile) {
    const std::string csv = fileBytes(capture("smtp_attachment.csv"));
    const std::string extract = "<FileExtractRequest><TermRef>" + std::to_string(term("smtp.event")) +
                                "</TermRef></FileExtractRequest>";
    std::set<std::string> wanted = kFields;
    wanted.insert("flow.request-extracted-file");
    std::vector<std::string> decoded, digests, files, types;
    for (const auto& [port, events] : smtpEvents(capture("smtp_aiosmtpd.pcap"), wanted, extract))
        for (const auto& e : events) {
            for (const auto& b : blobs(*e, "email.attach-content-decoded")) decoded.push_back(b);
            for (const auto& d : texts(*e, "email.attach-content-decoded-md5-hash")) digests.push_back(d);
            for (const auto& t : texts(*e, "email.content-type")) types.push_back(t);
            for (const auto& f : blobs(*e, "flow.request-extracted-file")) {
                ASSERT_GE(f.size(), 38u);
                EXPECT_EQ(f.substr(2, 32), hexDigest(EVP_md5(), f.substr(38)));
                files.push_back(f.substr(38));
            }
        }
    EXPECT_EQ(decoded, std::vector<std::string>{csv});
    EXPECT_EQ(digests, std::vector<std::string>{hexDigest(EVP_md5(), csv)});
    EXPECT_EQ(files, std::vector<std::string>{csv});
    // The raw header line's value after its first colon, blank kept.
    EXPECT_EQ(types, std::vector<std::string>{" multipart/mixed; boundary=\"----=_MIME_BOUNDARY_000_6210\""});
    qosmos::handlers::SmtpTermExtractor::m_do_incr_md5_hash_of_attach_content_decoded = false;
    QosmosProtocol::m_extract_smtp_attachments = false;
}

}  // namespace smtp_capture_test

namespace smtp_capture_test {

// swaks --tls against aiosmtpd (TLS 1.2, RSA key exchange, the server's key given), then against a
// server that refuses STARTTLS: both sessions go on giving the terms of a plain one.
TEST(SmtpCaptureTest, StartTlsAcceptedIsDecryptedAndRefusedStaysPlain) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = capture("smtp_starttls.pcap"), key = capture("smtp_tls.key");
    auto proxy = makeProxy(kFields);
    proxy->setProcessorCount(2);
    std::map<unsigned, std::vector<EventPtr>> flows;
    for (const auto& e : ofType(replay(file, proxy, {key}).events, "smtp.event"))
        flows[u32s(*e, "flow.s-port").at(0)].push_back(e);
    ASSERT_EQ(flows.size(), 2u);
    auto gather = [](const std::vector<EventPtr>& events, const char* t) {
        std::vector<std::string> out;
        for (const auto& e : events)
            for (const auto& v : texts(*e, t)) out.push_back(v);
        return out;
    };
    // tshark decrypts with the key; its commands of the encrypted part follow the upgrade.
    std::vector<std::string> sealed;
    std::istringstream in(dssltest::tsharkRun(
        file,
        "-o tls.keys_list:127.0.0.1,25,smtp," + key + " -T fields -e smtp.req.command -Y 'tls && smtp.req'"));
    for (std::string line; std::getline(in, line);) sealed.push_back(line);
    ASSERT_FALSE(sealed.empty());
    const auto upgraded = gather(flows[25], "email.method");
    ASSERT_GE(upgraded.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(upgraded.begin(), upgraded.begin() + 2),
              (std::vector<std::string>{"EHLO", "STARTTLS"}));
    EXPECT_EQ(std::vector<std::string>(upgraded.begin() + 2, upgraded.end()), sealed);
    EXPECT_EQ(gather(flows[25], "email.subject"), std::vector<std::string>{"over tls"});
    EXPECT_EQ(gather(flows[25], "email.message-id"), std::vector<std::string>{"<tls.1@example.test>"});
    // The decrypted stream starts with the client: its first reply is no greeting.
    EXPECT_EQ(gather(flows[25], "email.greeting-message").size(), 1u);

    EXPECT_EQ(gather(flows[2525], "email.method"),
              (std::vector<std::string>{"EHLO", "STARTTLS", "MAIL", "RCPT", "DATA", "QUIT"}));
    EXPECT_EQ(gather(flows[2525], "email.subject"), std::vector<std::string>{"in the clear"});
    std::vector<unsigned> codes;
    for (const auto& e : flows[2525])
        for (unsigned c : u32s(*e, "smtp.response-code")) codes.push_back(c);
    EXPECT_EQ(codes, (std::vector<unsigned>{220, 250, 454, 250, 250, 354, 250, 221}));
}

}  // namespace smtp_capture_test
