// The controller's sender set: event hand-out from several threads, the
// sender timer's ticks, pings and stop, with senders that fail and with a
// configuration source that never answers.
#include "SenderSet.hpp"

#include "core/support/LogCapture.hpp"

#include "app/support/ConfigApp.hpp"
#include "app/support/TestFiles.hpp"
#include "dozi/support/client_peers.hpp"
#include "streams/support/StreamsFixture.hpp"

#include <ferrowind/ConfigManager.hpp>

#include <dozi/process.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using ferrowind::EventPtr;
using ferrowind::capture::SenderSet;

namespace {

// A real stream sender with its event intake and timer calls observed, each
// of which may be made to throw.
class ProbeSender : public ferrowind::StreamSender {
public:
    explicit ProbeSender(int mode = ferrowind::CAPTURE_RUN_MODE_OTHER)
        : StreamSender(mode, false, "127.0.0.1", 9, false) {}

    void process(const EventPtr& event) override {
        const auto range = event->equal_range(streamtest::ref("flow.hostname"));
        hostnameValues.store(static_cast<int>(std::distance(range.first, range.second)));
        processed.fetch_add(1);
        if (failProcess) throw std::runtime_error("process failed");
    }
    bool ping() override {
        pings.fetch_add(1);
        if (fatalPing) throw FatalException(getId(), "incompatible");
        if (failPing) throw std::runtime_error("ping failed");
        return true;
    }
    void checkCacheTimeouts(const boost::posix_time::ptime&) override {
        cacheChecks.fetch_add(1);
        if (failCacheCheck) throw std::logic_error("cache check failed");
    }

    std::atomic<int> processed{0}, pings{0}, cacheChecks{0}, hostnameValues{-1};
    bool failProcess = false, failPing = false, failCacheCheck = false, fatalPing = false;
};

struct SenderSetHarness {
    SenderSetHarness()
        : set(mutex, scheduler, log4cplus::Logger::getInstance("stream.CaptureServer"),
              SenderSet::ControllerState{[this] { return started; },
                                         [this] { return inputDone.load(); },
                                         [](const SenderSet::ConfigChange&) {},
                                         {},
                                         {},
                                         {},
                                         [this] { return queuedDeliveries.load(); }}) {
        scheduler.set_num_threads(2);
        scheduler.add_active_user();
    }
    ~SenderSetHarness() {
        stop();
        std::unique_lock lock(mutex);
        set.stopAll(lock);
        lock.unlock();
        scheduler.remove_active_user();
        scheduler.shutdown();
    }
    void add(const std::vector<SenderSet::SenderPtr>& senders) {
        SenderSet::SenderMap map;
        for (auto& s : senders) map.emplace(s->getId(), s);
        std::unique_lock lock(mutex);
        set.replace(lock, std::move(map));
    }
    void start() {
        std::unique_lock lock(mutex);
        started = true;
        set.startTimer(lock);
    }
    void stop() {
        std::unique_lock lock(mutex);
        started = false;
        set.stopTimer(lock);
    }

    bool timerRunning() {
        std::unique_lock lock(mutex);
        return set.timerRunning(lock);
    }

    std::mutex mutex;
    bool started = false;
    // What a run over files reports at its end.
    std::atomic<bool> inputDone{false};
    std::atomic<std::size_t> queuedDeliveries{0};
    dozi::single_service_scheduler scheduler;
    SenderSet set;
};

// A real stream sender whose pings are counted as they begin and as they end.
class PingCountingSender : public ferrowind::StreamSender {
public:
    explicit PingCountingSender(unsigned short port)
        : StreamSender(ferrowind::CAPTURE_RUN_MODE_OTHER, false, "127.0.0.1", port, false) {}
    bool ping() override {
        begun.fetch_add(1);
        try {
            const bool upToDate = StreamSender::ping();
            ended.fetch_add(1);
            return upToDate;
        } catch (...) {
            ended.fetch_add(1);
            throw;
        }
    }
    std::atomic<int> begun{0}, ended{0};
};

bool waitFor(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(SenderSetHandOut, AFailingSenderDoesNotHideTheEventAndHostnameIsAddedOnce) {
    SenderSetHarness h;
    auto failing = std::make_shared<ProbeSender>();
    failing->failProcess = true;
    auto other = std::make_shared<ProbeSender>();
    h.add({failing, other});

    // No hostname term yet: the event is offered as it is.
    h.set.process(streamtest::EventBuilder().get());
    EXPECT_EQ(failing->processed.load(), 1);
    EXPECT_EQ(other->processed.load(), 1);
    EXPECT_EQ(other->hostnameValues.load(), 0);

    // Several threads hand out events while "flow.hostname" is in use: every
    // sender sees every event, with exactly one hostname value each time.
    h.set.setFlowHostnameTerm(streamtest::ref("flow.hostname"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                h.set.process(streamtest::EventBuilder().get());
                h.set.processEvents({streamtest::EventBuilder().get(), streamtest::EventBuilder().get()});
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failing->processed.load(), 1 + 4 * 150);
    EXPECT_EQ(other->processed.load(), 1 + 4 * 150);
    EXPECT_EQ(failing->hostnameValues.load(), 1);
    EXPECT_EQ(other->hostnameValues.load(), 1);

    // An event that already names its host keeps its one value.
    streamtest::EventBuilder named;
    named.get()->setString(streamtest::ref("flow.hostname"), "elsewhere");
    h.set.process(named.get());
    EXPECT_EQ(other->hostnameValues.load(), 1);
}

TEST(SenderSetHandOut, NoSenderDropsTheEvent) {
    SenderSetHarness h;
    h.set.setFlowHostnameTerm(streamtest::ref("flow.hostname"));
    const EventPtr event = streamtest::EventBuilder().get();
    h.set.process(event);
    EXPECT_FALSE(event->isDefined(streamtest::ref("flow.hostname")));
}

TEST(SenderSetTimer, KeepsTickingThroughFailuresAndStopsWhenAsked) {
    SenderSetHarness h;
    auto broken = std::make_shared<ProbeSender>();
    broken->failCacheCheck = true;
    broken->failPing = true;
    auto fine = std::make_shared<ProbeSender>();
    h.add({broken, fine});
    h.set.setPingInterval(1);
    h.start();
    // The first tick pings before start returns; later ones come on the scheduler.
    EXPECT_EQ(fine->pings.load(), 1);
    // Each sender's ping runs on its own thread: both keep being pinged.
    EXPECT_TRUE(waitFor([&] {
        return fine->pings.load() >= 3 && broken->pings.load() >= 3 && broken->cacheChecks.load() >= 3;
    }));
    h.stop();
    const int after = fine->cacheChecks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(fine->cacheChecks.load(), after);
}

TEST(SenderSetTimer, AFatalPingStopsTheTimerAndShutdownDoesNotWait) {
    SenderSetHarness h;
    auto fatal = std::make_shared<ProbeSender>();
    fatal->fatalPing = true;
    h.add({fatal});
    EXPECT_THROW(h.start(), ferrowind::StreamSender::FatalException);
    EXPECT_TRUE(dozi::process::is_shutting_down());
    h.stop();  // returns: the timer said it stopped
    EXPECT_EQ(fatal->pings.load(), 1);
}

TEST(SenderSetTimer, IndexerRefreshIntervalDoublesUpToItsBoundAndFallsBackOnFailure) {
    struct Step {
        std::uint32_t current;
        bool ok;
        std::uint32_t next;
    };
    for (const Step& s : {Step{10, true, 20}, Step{20, true, 40}, Step{160, true, 300}, Step{300, true, 300},
                          Step{300, false, 10}, Step{40, false, 10}}) {
        EXPECT_EQ(SenderSet::nextIndexersUpdateInterval(s.current, s.ok), s.next) << s.current << " " << s.ok;
    }
}

TEST(SenderSetTimer, ASilentSourceHoldsUpNeitherOtherSendersPingsNorTheirIntervalFlushes) {
    mftest::ConfigApp app;
    // Events wait in the cache until the timer's interval flush sends them.
    app.setStreams(R"([{"id": "s1", "streamType": "event", "extras": )"
                   R"({"eventType": "flow.tcp-event", "max": 1000, "interval": 1}, "fields": []}])");
    client_test::silent_server silent;  // takes the connection, never answers
    mftest::TempDir data;
    ferrowind::ConfigManager manager((data.path() / "agent.xml").string());
    manager.setDataDirectory(data.path().string());
    ferrowind::Vocabulary vocabulary{streamtest::vocabulary()};
    std::string filter, netflow;

    auto working = std::make_shared<PingCountingSender>(app.port());
    auto quiet = std::make_shared<PingCountingSender>(silent.port);
    for (PingCountingSender* s : {working.get(), quiet.get()}) {
        s->setConfigManager(manager);
        s->updateConfigSource();
    }
    // Bounds the test never reaches: only stopping ends the silent ping.
    ferrowind::StreamSender::RequestLimits patient;
    patient.connect = patient.io = patient.total = std::chrono::minutes(10);
    quiet->setRequestLimits(patient);

    SenderSetHarness h;
    h.set.setPullTargets({&vocabulary, &filter, &netflow});
    h.set.setPingInterval(1);
    h.add({working});
    h.start();
    // The first pass is waited for: the stream list is pulled and the sender runs.
    EXPECT_EQ(working->ended.load(), 1);
    ASSERT_TRUE(working->isRunning());
    ASSERT_EQ(working->getStreams().size(), 1u);

    h.add({working, quiet});
    ASSERT_TRUE(waitFor([&] { return quiet->begun.load() == 1; }));
    const std::size_t pings = app.pings();
    for (int i = 0; i < 5; ++i) h.set.process(streamtest::EventBuilder().get());
    // Meanwhile the other sender is pinged pass after pass, its cache is
    // flushed on its interval, and both senders' statistics can be read.
    EXPECT_TRUE(waitFor([&] { return app.pings() >= pings + 3 && !app.posts().empty(); }));
    ferrowind::YajlGen gen;
    yajl_gen_array_open(gen.get());
    h.set.emitStats(gen);
    yajl_gen_array_close(gen.get());
    EXPECT_EQ(quiet->ended.load(), 0);  // all of that while the silent ping waited
    EXPECT_EQ(quiet->begun.load(), 1);  // and no second ping of it was started

    // Stopping does not wait for the silent source.
    h.stop();
    EXPECT_EQ(quiet->ended.load(), 1);
    EXPECT_EQ(quiet->begun.load(), 1);
}

TEST(SenderSetTimer, TheEndOfARunOverFilesWaitsForItsQueuedDeliveries) {
    const std::string finished = "INFO Finished sending pcap data; shutting down";
    {
        SenderSetHarness h;
        testsupport::LogCapture log("stream.CaptureServer");
        h.add({std::make_shared<ProbeSender>()});
        h.queuedDeliveries = 3;
        h.inputDone = true;
        h.start();
        // Deliveries still to run keep the run going, while they go down.
        for (std::size_t left : {3, 2, 1}) {
            h.queuedDeliveries = left;
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_TRUE(h.timerRunning()) << left;
        }
        EXPECT_FALSE(log.contains(finished));
        h.queuedDeliveries = 0;
        EXPECT_TRUE(waitFor([&] { return !h.timerRunning(); }));
        EXPECT_TRUE(log.contains(finished));
    }
    {
        // Deliveries that never run end it after the bound, with what was lost.
        SenderSetHarness h;
        testsupport::LogCapture log("stream.CaptureServer");
        h.set.setQueuedDeliveryWait(std::chrono::milliseconds(300));
        h.add({std::make_shared<ProbeSender>()});
        h.queuedDeliveries = 2;
        h.inputDone = true;
        h.start();
        EXPECT_TRUE(waitFor([&] { return !h.timerRunning(); }));
        EXPECT_TRUE(log.contains(
            "ERROR Ending the run with 2 event deliveries still queued: none of them ran in 300 ms"));
        EXPECT_TRUE(log.contains(finished));
    }
}
