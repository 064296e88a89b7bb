// The SMTP dissector on swaks against an aiosmtpd server (a plain message, a message with a CSV
// attachment to two recipients, a refused recipient): commands, replies and message headers equal
// tshark's, the attachment decodes to the attached file, whatever the pieces' sizes. Crafted
// conversations cover what the capture has not: dot-stuffing, quoted-printable, nesting, lost
// bytes, a cut message, STARTTLS and the authentication forms. A second capture sends messages in
// BDAT chunks.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/ordered_replay.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <dpi/ids/smtp.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dpi_smtp_test {

using namespace dpi::ids::smtp;
using dpitest::Attr;
using dpitest::Conversation;
using dpitest::Engine;
using dpitest::Fed;

std::string capture(const char* name) { return std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/" + name; }

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Attributes of one flow, in order.
struct Flow {
    std::vector<Attr> attrs;
    std::vector<std::string> all(int id) const {
        std::vector<std::string> out;
        for (const Attr& a : attrs)
            if (a.id == id) out.push_back(id == kResponseCode ? std::to_string(a.u32()) : a.value);
        return out;
    }
    std::string joined(int id) const {
        std::string out;
        for (const Attr& a : attrs)
            if (a.id == id) out += a.value;
        return out;
    }
    int count(int id) const {
        int n = 0;
        for (const Attr& a : attrs) n += a.id == id;
        return n;
    }
};

class SmtpDissectorTest : public ::testing::Test {
protected:
    void SetUp() override { e.registerAll("smtp"); }

    // Each conversation of the capture fed in pieces of at most `cut` bytes (0: as delivered), by
    // client port.
    std::map<uint16_t, Flow> dissect(const std::string& file, size_t cut = 0) {
        std::map<uint16_t, Flow> out;
        for (const Conversation& c : dpitest::replayInOrder(file)) {
            qmdpi_flow* f = e.flow(true, c.clientPort, c.serverPort);
            Flow& flow = out[c.clientPort];
            auto take = [&](const Fed& fed) {
                flow.attrs.insert(flow.attrs.end(), fed.attrs.begin(), fed.attrs.end());
            };
            for (const auto& piece : c.pieces) {
                const size_t step = cut ? cut : piece.data.size();
                for (size_t at = 0; at < piece.data.size(); at += step)
                    take(e.feed(f, piece.fromClient, std::string_view(piece.data).substr(at, step)));
            }
            take(e.destroy(f));
        }
        return out;
    }

    // A crafted conversation: steps of (from client, bytes); a step "" from the client with
    // `lost` set is a gap of 100 bytes.
    struct Step {
        bool client;
        std::string bytes;
        bool lost = false;
    };
    Flow run(const std::vector<Step>& steps, bool destroy = true) {
        Flow flow;
        qmdpi_flow* f = e.flow(true, 40000 + static_cast<uint16_t>(++m_port), 25);
        auto take = [&](const Fed& fed) {
            flow.attrs.insert(flow.attrs.end(), fed.attrs.begin(), fed.attrs.end());
        };
        for (const Step& s : steps) take(s.lost ? e.gap(f, s.client, 100) : e.feed(f, s.client, s.bytes));
        if (destroy) take(e.destroy(f));
        return flow;
    }

    Engine e;
    int m_port = 0;
};

const char* kGreeting = "220 mail.example.test ESMTP\r\n";

TEST_F(SmtpDissectorTest, CaptureEqualsTsharkInEveryCut) {
    const std::string file = capture("smtp_aiosmtpd.pcap");
    // tshark: per client port the commands, the final reply lines' codes and the message headers.
    std::map<uint16_t, std::vector<std::string>> commands, codes, from, to;
    for (const auto& row : dssltest::tsharkFrames(
             file, "smtp", {"tcp.srcport", "tcp.dstport", "smtp.req.command", "smtp.response"})) {
        if (!row[2].empty()) commands[static_cast<uint16_t>(std::stoi(row[0]))].push_back(row[2]);
        // One reply line per frame here; the last line of a reply has a blank after its code.
        if (!row[3].empty() && (row[3].size() == 3 || row[3][3] == ' '))
            codes[static_cast<uint16_t>(std::stoi(row[1]))].push_back(row[3].substr(0, 3));
    }
    for (const auto& row :
         dssltest::tsharkFrames(file, "smtp.req.command == \"MAIL\" || smtp.req.command == \"RCPT\"",
                                {"tcp.srcport", "smtp.req.command", "smtp.req.parameter"})) {
        const std::string& p = row[2];
        std::string address = p.substr(p.find('<') + 1, p.find('>') - p.find('<') - 1);
        (row[1] == "MAIL" ? from : to)[static_cast<uint16_t>(std::stoi(row[0]))].push_back(address);
    }
    const auto imf = dssltest::tsharkFrames(
        file, "imf", {"tcp.srcport", "imf.subject", "imf.message_id", "imf.date", "imf.from", "imf.to"});
    ASSERT_EQ(imf.size(), 2u);
    ASSERT_EQ(commands.size(), 3u);

    // Pieces of 3 bytes at the least: byte by byte the greeting would outlast the classification budget.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{7}, size_t{100}}) {
        SCOPED_TRACE(cut);
        auto flows = dissect(file, cut);
        ASSERT_EQ(flows.size(), 3u);
        for (auto& [port, flow] : flows) {
            SCOPED_TRACE(port);
            EXPECT_EQ(flow.all(kMethod), commands[port]);
            EXPECT_EQ(flow.all(kResponseCode), codes[port]);
            EXPECT_EQ(flow.all(kSenderMailFrom), from[port]);
            EXPECT_EQ(flow.all(kReceiverRcptTo), to[port]);
            EXPECT_EQ(flow.count(617), static_cast<int>(codes[port].size()));  // a mark per reply
            EXPECT_EQ(flow.all(kGreetingMessage),
                      std::vector<std::string>{"mail.example.test Python SMTP 1.4.3"});
        }
        for (const auto& row : imf) {
            const Flow& flow = flows[static_cast<uint16_t>(std::stoi(row[0]))];
            EXPECT_EQ(flow.all(kMessageId), std::vector<std::string>{row[2]});
            EXPECT_EQ(flow.all(kDate), std::vector<std::string>{row[3]});
            EXPECT_EQ(flow.all(kSender), std::vector<std::string>{row[4]});
            EXPECT_EQ(flow.all(kReceiver), std::vector<std::string>{row[5]});
            // tshark shows the encoded word as sent; the dissector decodes it.
            const std::string subject = row[1].rfind("=?", 0) == 0 ? "caf\xc3\xa9 report" : row[1];
            EXPECT_EQ(flow.all(kSubject), std::vector<std::string>{subject});
        }
        // The attachment, decoded, is the attached file; its sizes and end are there once.
        const Flow* attached = nullptr;
        for (const auto& [port, flow] : flows)
            if (flow.count(kAttachEnd)) attached = &flow;
        ASSERT_NE(attached, nullptr);
        const std::string csv = fileBytes(capture("smtp_attachment.csv"));
        EXPECT_EQ(attached->joined(kAttachContentDecoded), csv);
        EXPECT_EQ(attached->all(kAttachFilename), std::vector<std::string>{"figures.csv"});
        EXPECT_EQ(attached->all(kAttachType), std::vector<std::string>{"text/csv"});
        EXPECT_EQ(attached->all(kAttachDisposition), std::vector<std::string>{"attachment"});
        EXPECT_EQ(attached->all(kAttachTransferEncoding), std::vector<std::string>{"base64"});
        EXPECT_EQ(attached->all(kContentBody), std::vector<std::string>{"the figures are attached"});
        EXPECT_EQ(attached->count(kAttachEnd), 1);
        for (const Attr& a : attached->attrs)
            if (a.id == kAttachSizeDecoded) EXPECT_EQ(a.u32(), csv.size());
        EXPECT_EQ(attached->all(kMimeType), std::vector<std::string>{"multipart/mixed"});
    }
}

TEST_F(SmtpDissectorTest, MessageBodies) {
    const std::string head = "EHLO c\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n";
    const std::string replies = "250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n";
    struct Case {
        const char* name;
        std::string message;
        std::string body;        // kContentBody
        std::string attachment;  // decoded bytes
        int ends;                // kAttachEnd
    } cases[] = {
        {"dot-stuffing and a folded subject", "Subject: one\r\n two\r\n\r\n..leading dot\r\nplain\r\n",
         ".leading dot\r\nplain", "", 0},
        {"quoted-printable with a soft break",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9 "
         "lo=\r\nng\r\n",
         "caf\xc3\xa9 long", "", 0},
        {"nested multipart with a binary attachment",
         "Content-Type: multipart/mixed; boundary=o\r\n\r\npreamble\r\n--o\r\n"
         "Content-Type: multipart/alternative; boundary=\"i\"\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\n"
         "inner text\r\n--i--\r\n--o\r\nContent-Type: application/octet-stream; name=b.bin\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n/w==\r\n--o--\r\nepilogue\r\n",
         "inner text", std::string("\x00\x01\x02\xff", 4), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flow f = run({{false, kGreeting},
                      {true, head},
                      {false, replies},
                      {true, c.message + ".\r\n"},
                      {false, "250 queued\r\n"},
                      {true, "QUIT\r\n"},
                      {false, "221 bye\r\n"}});
        EXPECT_EQ(f.joined(kContentBody), c.body);
        EXPECT_EQ(f.joined(kAttachContentDecoded), c.attachment);
        EXPECT_EQ(f.count(kAttachEnd), c.ends);
        EXPECT_EQ(f.all(kMethod), (std::vector<std::string>{"EHLO", "MAIL", "RCPT", "DATA", "QUIT"}));
        EXPECT_EQ(f.count(kDuration), 1);
    }
    Flow folded = run({{false, kGreeting},
                       {true, head},
                       {false, replies},
                       {true, "Subject: one\r\n two\r\n\r\nx\r\n.\r\n"},
                       {false, "250 queued\r\n"}});
    EXPECT_EQ(folded.all(kSubject), std::vector<std::string>{"one two"});
    EXPECT_EQ(folded.all(kHeaderRaw), std::vector<std::string>{"Subject: one two"});
}

// Nesting past the bound is counted and not followed; the message still ends.
TEST_F(SmtpDissectorTest, NestingIsBounded) {
    std::string message;
    for (int i = 0; i < 20; ++i)
        message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                   std::to_string(i) + "\r\n";
    message += "Content-Type: application/pdf; name=x.pdf\r\n\r\n%PDF\r\n.\r\n";
    Flow f = run({{false, kGreeting},
                  {true, "DATA\r\n"},
                  {false, "354 go\r\n"},
                  {true, message},
                  {false, "250 queued\r\n"}});
    EXPECT_EQ(f.count(kAttachFilename), 0);
    EXPECT_EQ(f.all(kResponseCode), (std::vector<std::string>{"220", "354", "250"}));
}

// An attachment that lost bytes, or that the flow's end cut, is reported without its sizes and
// end, so nothing describes it as a whole file; the message is still reported.
TEST_F(SmtpDissectorTest, CutAttachmentHasNoEnd) {
    const std::string start =
        "Content-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\nContent-Type: text/csv; name=a.csv\r\n\r\n"
        "1,2\r\n";
    Flow lost = run({{false, kGreeting},
                     {true, "DATA\r\n"},
                     {false, "354 go\r\n"},
                     {true, start},
                     {true, "", true},
                     {true, "lost\r\n3,4\r\n--z--\r\n.\r\n"},
                     {false, "250 queued\r\n"}});
    EXPECT_EQ(lost.count(kAttachFilename), 1);
    EXPECT_EQ(lost.count(kAttachEnd), 0);
    EXPECT_EQ(lost.count(kAttachSize), 0);
    EXPECT_EQ(lost.all(kResponseCode).back(), "250");

    Flow cut = run({{false, kGreeting}, {true, "DATA\r\n"}, {false, "354 go\r\n"}, {true, start}});
    EXPECT_EQ(cut.joined(kAttachContentDecoded), "1,2");
    EXPECT_EQ(cut.count(kAttachEnd), 0);
    EXPECT_EQ(cut.count(kDuration), 1);
    EXPECT_EQ(cut.attrs.back().id, 617);
}

// A refused DATA leaves message mode: the next command is read as one.
TEST_F(SmtpDissectorTest, RefusedDataAndPipelining) {
    Flow f = run({{false, kGreeting},
                  {true, "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n"},
                  {false, "250 ok\r\n550 no\r\n554 no valid recipients\r\n"},
                  {true, "RSET\r\n"},
                  {false, "250 ok\r\n"}});
    EXPECT_EQ(f.all(kMethod), (std::vector<std::string>{"MAIL", "RCPT", "DATA", "RSET"}));
    EXPECT_EQ(f.all(kResponseCode), (std::vector<std::string>{"220", "250", "550", "554", "250"}));
    EXPECT_EQ(f.all(kServerResponse).back(), "ok");
}

TEST_F(SmtpDissectorTest, StartTls) {
    // Refused: the session stays plain text.
    Flow refused = run({{false, kGreeting},
                        {true, "STARTTLS\r\n"},
                        {false, "454 not now\r\n"},
                        {true, "MAIL FROM:<a@x>\r\n"},
                        {false, "250 ok\r\n"}});
    EXPECT_EQ(refused.all(kMethod), (std::vector<std::string>{"STARTTLS", "MAIL"}));
    // Accepted: what follows is TLS, not read as commands.
    Flow accepted = run({{false, kGreeting},
                         {true, "stARTtls\r\n"},
                         {false, "220 go ahead\r\n"},
                         {true, std::string("\x16\x03\x01\x00\x05hello\r\n", 12)}});
    EXPECT_EQ(accepted.all(kMethod), std::vector<std::string>{"STARTTLS"});
    EXPECT_EQ(accepted.count(617), 2);
}

TEST_F(SmtpDissectorTest, Authentication) {
    // AUTH PLAIN with and without the initial response ("\0alice\0secret"), AUTH LOGIN in steps.
    const std::vector<Step> steps = {{false, kGreeting},
                                     {true, "AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n"},
                                     {false, "535 no\r\n"},
                                     {true, "AUTH PLAIN\r\n"},
                                     {false, "334 \r\n"},
                                     {true, "AGFsaWNlAHNlY3JldA==\r\n"},
                                     {false, "535 no\r\n"},
                                     {true, "AUTH LOGIN\r\n"},
                                     {false, "334 VXNlcm5hbWU6\r\n"},
                                     {true, "Ym9i\r\n"},
                                     {false, "334 UGFzc3dvcmQ6\r\n"},
                                     {true, "aHVudGVyMg==\r\n"},
                                     {false, "235 ok\r\n"},
                                     {true, "QUIT\r\n"},
                                     {false, "221 bye\r\n"}};
    Flow f = run(steps);
    EXPECT_EQ(f.all(kLogin), (std::vector<std::string>{"alice", "alice", "bob"}));
    EXPECT_EQ(f.all(kPassword), (std::vector<std::string>{"secret", "secret", "hunter2"}));
    EXPECT_EQ(f.all(kMethod), (std::vector<std::string>{"AUTH", "AUTH", "AUTH", "QUIT"}));
    // Nobody asked for passwords: none is reported.
    qmdpi_bundle_attr_unregister(e.bundle, "smtp", "password");
    Flow quiet = run(steps);
    EXPECT_EQ(quiet.count(kPassword), 0);
    EXPECT_EQ(quiet.all(kLogin).size(), 3u);
}

// CHUNKING: a client of our own (swaks has no BDAT) sends a message with the CSV attachment in
// three chunks cut inside lines, then one in a single LAST chunk whose dot is no stuffing and whose
// last line has no end. The commands and replies equal tshark's; the MIME reader gets the chunks
// joined, whatever the pieces' sizes.
TEST_F(SmtpDissectorTest, ChunkedMessagesInEveryCut) {
    const std::string file = capture("smtp_chunking.pcap");
    std::vector<std::string> commands, codes;
    for (const auto& row :
         dssltest::tsharkFrames(file, "smtp", {"smtp.req.command", "smtp.req.parameter", "smtp.response"})) {
        if (!row[0].empty()) commands.push_back(row[0]);
        if (!row[2].empty() && (row[2].size() == 3 || row[2][3] == ' ')) codes.push_back(row[2].substr(0, 3));
    }
    ASSERT_EQ(std::count(commands.begin(), commands.end(), "BDAT"), 4);
    const std::string csv = fileBytes(capture("smtp_attachment.csv"));
    for (size_t cut : {size_t{0}, size_t{3}, size_t{7}, size_t{100}}) {
        SCOPED_TRACE(cut);
        auto flows = dissect(file, cut);
        ASSERT_EQ(flows.size(), 1u);
        const Flow& flow = flows.begin()->second;
        EXPECT_EQ(flow.all(kMethod), commands);
        EXPECT_EQ(flow.all(kResponseCode), codes);
        EXPECT_EQ(flow.all(kMessageId),
                  (std::vector<std::string>{"<bdat.1@example.test>", "<bdat.2@example.test>"}));
        EXPECT_EQ(flow.all(kSubject), (std::vector<std::string>{"chunked report", "one chunk"}));
        EXPECT_EQ(flow.all(kReceiverRcptTo),
                  (std::vector<std::string>{"bob@example.test", "carol@example.org"}));
        EXPECT_EQ(flow.joined(kAttachContentDecoded), csv);
        EXPECT_EQ(flow.all(kAttachFilename), std::vector<std::string>{"figures.csv"});
        EXPECT_EQ(flow.count(kAttachEnd), 1);
        EXPECT_EQ(flow.count(kDuration), 2);
        EXPECT_EQ(flow.all(kContentBody),
                  (std::vector<std::string>{"the figures are attached, in chunks\r\n",
                                            ".a line starting with a dot\r\nno final line end"}));
    }
}

// A chunk's bytes are never read as commands, a gap inside a chunk is stepped over by its size, and
// a command other than BDAT leaves the chunked message unfinished.
TEST_F(SmtpDissectorTest, ChunkBoundaries) {
    const std::string start =
        "Content-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n"
        "Content-Type: text/csv; name=a.csv\r\n\r\n1,2\r\n";
    const std::string tail = "3,4\r\n--z--\r\n";
    const std::string size = std::to_string(start.size() + 100 + tail.size());
    Flow lost = run({{false, kGreeting},
                     {true, "BDAT " + size + " LAST\r\n" + start},
                     {true, "", true},
                     {true, tail + "QUIT\r\n"},
                     {false, "250 ok\r\n221 bye\r\n"}});
    EXPECT_EQ(lost.all(kMethod), (std::vector<std::string>{"BDAT", "QUIT"}));
    EXPECT_EQ(lost.count(kAttachFilename), 1);
    EXPECT_EQ(lost.count(kAttachEnd), 0);
    EXPECT_EQ(lost.count(kDuration), 1);

    // "DATA" inside a chunk is message text; RSET abandons the open message.
    Flow abandoned = run({{false, kGreeting},
                          {true, "BDAT 21\r\nSubject: s\r\n\r\nDATA\r\nx"},
                          {false, "250 ok\r\n"},
                          {true, "RSET\r\nBDAT 0 LAST\r\n"},
                          {false, "250 ok\r\n503 no message\r\n"}});
    EXPECT_EQ(abandoned.all(kMethod), (std::vector<std::string>{"BDAT", "RSET", "BDAT"}));
    EXPECT_EQ(abandoned.all(kSubject), std::vector<std::string>{"s"});
    EXPECT_EQ(abandoned.count(kDuration), 2);
}

}  // namespace dpi_smtp_test
