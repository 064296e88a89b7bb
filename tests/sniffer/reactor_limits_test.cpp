// Once-a-minute limits of the processors' drop reports.
#include "core/support/LogCapture.hpp"
#include "support/reactor_support.hpp"

#include <dssl/capenv.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace reactortest;

namespace {

// Moves a processor's report times as if the minute had passed.
struct ReportClock : PacketProcessorBase {
    static void minutePassed(PacketProcessorBase& p) {
        const std::time_t past = std::time(nullptr) - 1;
        p.*(&ReportClock::m_next_reassembly_report) = past;
        p.*(&ReportClock::m_next_session_report) = past;
    }
};

// A processor's environment made but not running, and a flow handler of a
// session in it, so its callbacks can be called as the session layer does.
struct IdleProcessor {
    explicit IdleProcessor(PacketProcessorBase& p) : processor(p) {
        p.create();
        CapEnvSetSessionCallback(p.getEnvironment(), PacketProcessorBase::sessionCallbackProc, &p);
        session.env = p.getEnvironment();
        handler = std::make_unique<FlowHandler>(FlowHandler::Settings{}, session, "flow");
    }
    void reassemblyDrop() { PacketProcessorBase::errorCallback(handler.get(), -39); }
    void sessionTableFull() {
        PacketProcessorBase::sessionCallbackProc(processor.getEnvironment(), &session,
                                                 SESSION_EVENT_TABLE_FULL);
    }

    PacketProcessorBase& processor;
    TcpSession session{};
    std::unique_ptr<FlowHandler> handler;
};

// The records of the logger that start with `prefix`.
std::vector<std::string> recordsStarting(const testsupport::LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(ReactorReportLimits, ReassemblyDropsAreReportedOnceAMinutePerProcessor) {
    ReactorFixture f;
    f.configure("", 2);
    const auto& processors = f.reactor.getProcessorStrategy()->getProcessors();
    ASSERT_EQ(2u, processors.size());
    IdleProcessor first(*processors[0]), second(*processors[1]);
    testsupport::LogCapture log("stream.PacketProcessor");
    const std::string text = "ERROR TCP reassembly error - maximum number of cached packets reached";

    for (int i = 0; i < 3; ++i) first.reassemblyDrop();
    second.reassemblyDrop();  // its own minute
    auto records = recordsStarting(log, text);
    ASSERT_EQ(2u, records.size()) << ::testing::PrintToString(log.lines());
    for (const std::string& r : records) {
        EXPECT_NE(std::string::npos, r.find(first.handler->flowStringId())) << r;
        EXPECT_TRUE(endsWith(r, ". Dropped 1 packet(s)")) << r;
    }

    // After the minute: the two held back and this one.
    ReportClock::minutePassed(first.processor);
    first.reassemblyDrop();
    records = recordsStarting(log, text);
    ASSERT_EQ(3u, records.size());
    EXPECT_TRUE(endsWith(records[2], ". Dropped 3 packet(s)")) << records[2];

    // What is held back when the processor ends is written then, once.
    first.reassemblyDrop();
    first.reassemblyDrop();
    EXPECT_EQ(3u, recordsStarting(log, text).size());
    first.processor.reportSuppressedDrops();
    second.processor.reportSuppressedDrops();
    first.processor.reportSuppressedDrops();
    records = recordsStarting(log, text);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(text + ". Dropped 2 packet(s)", records[3]);
}

TEST(ReactorReportLimits, SessionLimitDropsAreReportedOnceAMinutePerProcessor) {
    ReactorFixture f;
    f.configure("", 2);
    const auto& processors = f.reactor.getProcessorStrategy()->getProcessors();
    IdleProcessor first(*processors[0]), second(*processors[1]);
    testsupport::LogCapture log("stream.PacketProcessor");
    const auto record = [](unsigned n) {
        return "ERROR Dropped " + std::to_string(n) + " TCP session(s) due to session limit reached";
    };

    for (int i = 0; i < 3; ++i) first.sessionTableFull();
    second.sessionTableFull();
    EXPECT_EQ(std::vector<std::string>({record(1), record(1)}), log.lines());
    ReportClock::minutePassed(first.processor);
    first.sessionTableFull();
    EXPECT_EQ(std::vector<std::string>({record(1), record(1), record(3)}), log.lines());
}

TEST(ReactorReportLimits, DropsHeldBackAreWrittenWhenTheProcessorEnds) {
    // Two flows of out-of-order segments one after the other, with room for
    // one queued packet: the queue overflows twice within the minute.
    ReactorFixture f;
    const std::string late = (f.root / "late.pcap").string(), both = (f.root / "both.pcap").string();
    ASSERT_EQ(0, std::system(("editcap -t 1000 '" + capture("reorder.pcap") + "' '" + late + "'").c_str()));
    ASSERT_EQ(
        0, std::system(
               ("mergecap -a -w '" + both + "' '" + capture("missing.pcap") + "' '" + late + "'").c_str()));
    testsupport::LogCapture log("stream.PacketProcessor");
    f.configure("<MaxTcpReassemblyPacketCount>1</MaxTcpReassemblyPacketCount>", 1);
    f.run({both});
    const std::string text = "ERROR TCP reassembly error - maximum number of cached packets reached";
    const auto records = recordsStarting(log, text);
    ASSERT_EQ(2u, records.size()) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(endsWith(records[0], "]. Dropped 1 packet(s)")) << records[0];
    EXPECT_EQ(text + ". Dropped 1 packet(s)", records[1]);
}

TEST(ReactorReportLimits, SessionLibraryErrorsAreReportedWithTheirTexts) {
    // Without keys loaded: plain errors are warnings naming the flow, the
    // common ones on damaged traffic are debug records, the SSL ones that
    // every session would give are not said, and a code without a text
    // is named by its number.
    ReactorFixture f;
    f.configure("", 1);
    IdleProcessor p(*f.reactor.getProcessorStrategy()->getProcessors()[0]);
    testsupport::LogCapture log("stream.PacketProcessor");
    const std::string flow = p.handler->flowStringId();
    const struct {
        int code;
        std::string record;  // empty: nothing above debug
    } cases[] = {
        {DSSL_E_SSL_PROTOCOL_ERROR, "WARN SSL decryption error (SSL protocol error)" + flow},
        {DSSL_E_TCP_MISSING_PACKET_DETECTED, "WARN TCP reassembly error - missing TCP packet" + flow},
        {DSSL_E_OUT_OF_MEMORY, "WARN Out of memory" + flow},
        {DSSL_E_SSL_INVALID_MAC, ""},
        {DSSL_E_SSL_INVALID_RECORD_LENGTH, ""},
        {DSSL_E_SSL_CANNOT_DECRYPT, ""},
        {DSSL_E_SSL_SESSION_NOT_IN_CACHE, ""},
        {DSSL_E_SSL_CANNOT_DECRYPT_TLS13, ""},
        {-99, "WARN SSL decryption error (DSSL library error code -99)" + flow},
    };
    for (const auto& c : cases) {
        const std::size_t before = log.lines().size();
        PacketProcessorBase::errorCallback(p.handler.get(), c.code);
        std::vector<std::string> added;
        for (std::size_t i = before; i < log.lines().size(); ++i)
            if (log.lines()[i].rfind("DEBUG", 0) != 0) added.push_back(log.lines()[i]);
        EXPECT_EQ(c.record.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.record}, added)
            << "code " << c.code;
    }
}
