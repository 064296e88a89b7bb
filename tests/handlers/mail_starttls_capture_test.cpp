// POP3 STLS and IMAP STARTTLS end to end: curl --ssl-reqd against dovecot (TLS 1.2, RSA key
// exchange, the server's key given), then a client that asks a dovecot offering no TLS for the
// upgrade anyway (tests/dpi/make_protocol_captures.sh, mail_starttls). An accepted upgrade is
// decrypted and its session goes on giving the events of a plain one, whose commands equal
// tshark's (decrypting with the key); a refused one stays plain text.
#include "qosmos/support/l3_support.hpp"

#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace mail_starttls_capture_test {

using namespace l3test;

using Commands = std::map<unsigned, std::vector<std::string>>;

// Per client port, tshark's POP3 and IMAP commands of rows (port, pop command, pop parameter, imap
// command, imap uid); the base64 line of an AUTH is no command.
void add(Commands& out, const std::vector<std::string>& row) {
    auto& list = out[static_cast<unsigned>(std::stoul(row[0]))];
    if (!row[1].empty() && (list.empty() || list.back() != "AUTH" || !row[2].empty() || row[1].size() < 8))
        list.push_back(row[1]);
    if (!row[3].empty()) list.push_back(row[4].empty() ? row[3] : "UID " + row[3]);
}

TEST(MailStartTlsCaptureTest, AcceptedUpgradesAreDecryptedAndRefusedOnesStayPlain) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = sourceFile("tests/dpi/captures/mail_starttls.pcap");
    const std::string key = sourceFile("tests/dpi/captures/smtp_tls.key");
    const std::vector<std::string> fields = {"tcp.srcport", "pop.request.command", "pop.request.parameter",
                                             "imap.request.command", "imap.request.command.uid"};
    Commands expected;
    for (const auto& row : tsharkFields(file, "pop.request || imap.request", fields)) add(expected, row);
    std::string columns;
    for (const auto& f : fields) columns += " -e " + f;
    std::istringstream sealed(dssltest::tsharkRun(
        file, "-o 'tls.keys_list:127.0.0.1,110,pop," + key + ";127.0.0.1,143,imap," + key + "' -T fields" +
                  columns + " -E occurrence=f" + " -Y 'tls && (pop.request || imap.request)'"));
    int decrypted = 0;
    for (std::string line; std::getline(sealed, line); ++decrypted) {
        std::vector<std::string> row;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) row.push_back(cell);
        row.resize(fields.size());
        add(expected, row);
    }
    ASSERT_GT(decrypted, 4);

    auto proxy = makeProxy({"pop3.event", "imap.event", "email.method", "email.server-response",
                            "email.subject", "email.attach-filename", "flow.c-port"});
    proxy->setProcessorCount(2);
    Commands methods;
    std::map<unsigned, std::vector<std::string>> replies, subjects, files;
    for (const char* type : {"pop3.event", "imap.event"})
        for (const auto& e : ofType(replay(file, proxy, {key}).events, type)) {
            const unsigned port = u32s(*e, "flow.c-port").at(0);
            for (const auto& m : texts(*e, "email.method")) methods[port].push_back(m);
            for (const auto& r : texts(*e, "email.server-response")) replies[port].push_back(r);
            for (const auto& s : texts(*e, "email.subject")) subjects[port].push_back(s);
            for (const auto& f : texts(*e, "email.attach-filename")) files[port].push_back(f);
        }
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(methods, expected);
    int upgraded = 0, refused = 0;
    for (const auto& [port, list] : methods) {
        SCOPED_TRACE(port);
        // One status a command here: the upgrade's stands at its command's place.
        const auto at = std::find_if(list.begin(), list.end(),
                                     [](const std::string& m) { return m == "STLS" || m == "STARTTLS"; });
        ASSERT_NE(at, list.end());
        const bool pop = *at == "STLS";
        const std::string& answer = replies[port].at(static_cast<size_t>(at - list.begin()));
        if (answer.rfind(pop ? "+OK" : "OK", 0) == 0) {
            // The message came over TLS: its headers and attachment, decrypted.
            ++upgraded;
            EXPECT_EQ(subjects[port], std::vector<std::string>{"sealed figures"});
            EXPECT_EQ(files[port], std::vector<std::string>{"figures.csv"});
        } else {
            ++refused;
            EXPECT_EQ(answer.substr(0, pop ? 4 : 3), pop ? "-ERR" : "BAD");
            EXPECT_GT(list.end() - at, 1);  // the session went on in the clear
        }
    }
    EXPECT_EQ(upgraded, 2);
    EXPECT_EQ(refused, 2);
}

}  // namespace mail_starttls_capture_test
