// The IMAP dissector on curl against dovecot (LIST, SELECT, UID FETCH of a message with a CSV
// attachment, SEARCH, STATUS, a failed login): tagged commands and their status lines equal
// tshark's, the fetched message decodes to the attached file, whatever the pieces' sizes.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/imap.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dpi_imap_test {

using namespace dpi::ids::imap;
using dpitest::Attr;
using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;

std::string capture(const char* name) { return std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/" + name; }

TEST(ImapDissectorTest, CaptureEqualsTsharkInEveryCut) {
    const std::string file = capture("imap_mail.pcap");
    // tshark names "UID FETCH" FETCH, with the UID beside it.
    std::map<uint16_t, std::vector<std::string>> commands, tags, statuses;
    for (const auto& row :
         dssltest::tsharkFrames(file, "imap.request || imap.response_tag",
                                {"tcp.srcport", "tcp.dstport", "imap.request_tag", "imap.request.command",
                                 "imap.request.command.uid", "imap.response_tag", "imap.response"})) {
        if (!row[3].empty()) {
            const auto port = static_cast<uint16_t>(std::stoi(row[0]));
            commands[port].push_back(row[4].empty() ? row[3] : "UID " + row[3]);
            tags[port].push_back(row[2]);
        }
        if (!row[5].empty())
            statuses[static_cast<uint16_t>(std::stoi(row[1]))].push_back(row[6].substr(row[5].size() + 1));
    }
    ASSERT_EQ(commands.size(), 5u);
    std::ifstream in(capture("smtp_attachment.csv"), std::ios::binary);
    std::ostringstream csv;
    csv << in.rdbuf();
    Engine e;
    e.registerAll("imap");
    // Pieces of 3 bytes at the least: byte by byte the greeting would outlast the classification budget.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{64}}) {
        SCOPED_TRACE(cut);
        int fetched = 0;
        for (const Conversation& c : dpitest::replayInOrder(file)) {
            SCOPED_TRACE(c.clientPort);
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
            std::vector<Attr> attrs;
            auto take = [&](const Fed& fed) {
                attrs.insert(attrs.end(), fed.attrs.begin(), fed.attrs.end());
            };
            for (const auto& piece : c.pieces) {
                const size_t step = cut ? cut : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step)
                    take(e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step)));
            }
            take(e.destroy(f));
            std::vector<std::string> methods, requestTags, responseTags, responses, greeting;
            std::string decoded;
            bool client = true;  // which side the next tag belongs to: after a method, the command's
            for (const Attr& a : attrs) {
                if (a.id == kMethod) {
                    methods.push_back(a.value);
                    client = true;
                } else if (a.id == kTag) {
                    (client ? requestTags : responseTags).push_back(a.value);
                    client = false;
                } else if (a.id == kServerResponse) {
                    responses.push_back(a.value);
                } else if (a.id == kGreetingMessage) {
                    greeting.push_back(a.value);
                } else if (a.id == kAttachContentDecoded) {
                    decoded += a.value;
                }
            }
            EXPECT_EQ(methods, commands[c.clientPort]);
            EXPECT_EQ(requestTags, tags[c.clientPort]);
            EXPECT_EQ(responseTags, tags[c.clientPort]);  // every response pairs with its command
            EXPECT_EQ(responses, statuses[c.clientPort]);
            ASSERT_EQ(greeting.size(), 1u);
            EXPECT_EQ(greeting[0].rfind("OK [CAPABILITY", 0), 0u);
            if (!decoded.empty()) {
                ++fetched;
                EXPECT_EQ(decoded, csv.str());
            }
        }
        EXPECT_EQ(fetched, 1);
    }
}

// After a STARTTLS the server accepted (its tagged OK) the bytes are TLS and not read as commands;
// after a refused one (BAD, NO) the session goes on in the clear.
TEST(ImapDissectorTest, StartTlsAcceptedStopsReadingRefusedGoesOn) {
    Engine e;
    e.registerAll("imap");
    const std::string tlsBytes(
        "\x16\x03\x01\x00\x05"
        "a3 NOOP\r\n",
        14);
    for (const char* answer :
         {"a2 OK Begin TLS negotiation now.\r\n", "a2 BAD TLS support isn't enabled.\r\n"}) {
        SCOPED_TRACE(answer);
        const bool accepted = answer[3] == 'O';
        qmdpi_flow* f = e.flow(true, 41000, 143);
        std::vector<Attr> attrs;
        auto take = [&](const Fed& fed) { attrs.insert(attrs.end(), fed.attrs.begin(), fed.attrs.end()); };
        take(e.feed(f, false, "* OK ready\r\n"));
        take(e.feed(f, true, "a1 CAPABILITY\r\n"));
        take(e.feed(f, false, "* CAPABILITY IMAP4rev1 STARTTLS\r\na1 OK done\r\n"));
        take(e.feed(f, true, "a2 STARTTLS\r\n"));
        take(e.feed(f, false, answer));
        take(e.feed(f, true, accepted ? tlsBytes : "a3 NOOP\r\n"));
        take(e.destroy(f));
        std::vector<std::string> methods;
        for (const Attr& a : attrs)
            if (a.id == kMethod) methods.push_back(a.value);
        EXPECT_EQ(methods, (accepted ? std::vector<std::string>{"CAPABILITY", "STARTTLS"}
                                     : std::vector<std::string>{"CAPABILITY", "STARTTLS", "NOOP"}));
    }
}

}  // namespace dpi_imap_test
