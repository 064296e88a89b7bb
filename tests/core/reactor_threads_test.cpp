// Reactors are entered by every packet-processing thread at once, while the
// controller changes their connections; queued deliveries run on a scheduler.
#include <ferrowind/Reactor.hpp>

#include <dozi/scheduler.hpp>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ferrowind;

namespace {

class PlainReactor : public Reactor {};

constexpr int REACTOR_THREADS = 8;
constexpr int EVENTS_PER_THREAD = 2000;

void configure(Reactor& reactor, const std::string& inner) {
    const std::string text = "<Reactor>" + inner + "</Reactor>";
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NOBLANKS),
        xmlFreeDoc);
    reactor.setConfig(Vocabulary(), xmlDocGetRootElement(doc.get())->children);
}

template <typename F>
void runProducers(F&& produce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < REACTOR_THREADS; ++t) threads.emplace_back([&produce] { produce(); });
    for (auto& thread : threads) thread.join();
}

}  // namespace

TEST(ReactorThreadsTest, ConcurrentIntakeWhileConnectionsChange) {
    PlainReactor reactor;
    reactor.setId("r");
    std::atomic<unsigned> a{0};
    std::atomic<unsigned> extra{0};
    reactor.addConnection("a", [&](EventPtr) { ++a; });
    reactor.start();

    std::atomic<bool> producing{true};
    std::thread controller([&] {
        // Writers run one at a time, from one thread.
        while (producing.load()) {
            reactor.addConnection("z", [&](EventPtr) { ++extra; });
            reactor.removeConnection("z");
            std::this_thread::yield();
        }
    });
    EventFactory factory;
    runProducers([&] {
        for (int i = 0; i < EVENTS_PER_THREAD; ++i) {
            EventPtr event;
            factory.create(event, 1);
            reactor(event);
        }
    });
    producing = false;
    controller.join();

    const unsigned total = REACTOR_THREADS * EVENTS_PER_THREAD;
    EXPECT_EQ(total, reactor.getEventsIn());
    EXPECT_EQ(total, reactor.getEventsOut());
    EXPECT_EQ(total, a.load());
    EXPECT_LE(extra.load(), total);
}

TEST(ReactorThreadsTest, StopWhileEventsFlowKeepsCountsConsistent) {
    PlainReactor reactor;
    std::atomic<unsigned> delivered{0};
    reactor.addConnection("a", [&](EventPtr) { ++delivered; });
    reactor.start();
    std::atomic<int> started{0};
    std::thread stopper([&] {
        while (started.load() < REACTOR_THREADS) std::this_thread::yield();
        reactor.stop();
    });
    EventFactory factory;
    runProducers([&] {
        ++started;
        for (int i = 0; i < EVENTS_PER_THREAD; ++i) {
            EventPtr event;
            factory.create(event, 1);
            reactor(event);
        }
    });
    stopper.join();
    EXPECT_FALSE(reactor.isRunning());
    EXPECT_EQ(reactor.getEventsIn(), delivered.load());
    EXPECT_EQ(reactor.getEventsIn(), reactor.getEventsOut());
    const unsigned before = reactor.getEventsIn();
    EventPtr event;
    factory.create(event, 1);
    reactor(event);
    EXPECT_EQ(before, reactor.getEventsIn());
}

TEST(ReactorThreadsTest, QueuedDeliveryRunsOnTheSchedulerThreads) {
    dozi::single_service_scheduler scheduler;
    scheduler.set_num_threads(4);
    scheduler.add_active_user();

    PlainReactor target;
    target.setId("target");
    PlainReactor reactor;
    reactor.setId("source");
    reactor.setScheduler(scheduler);
    configure(reactor, "<Workspace>w</Workspace><QueueEventDelivery>true</QueueEventDelivery>");

    std::mutex mutex;
    std::condition_variable done;
    unsigned handled = 0;
    std::set<std::thread::id> handler_threads;
    const auto count = [&](EventPtr event) {
        ASSERT_TRUE(event);
        std::lock_guard<std::mutex> lock(mutex);
        ++handled;
        handler_threads.insert(std::this_thread::get_id());
        done.notify_all();
    };
    reactor.addConnection("handler", count);
    target.addConnection("after-target", count);
    reactor.addConnection(target);
    target.start();
    reactor.start();

    std::set<std::thread::id> producer_threads;
    std::mutex producer_mutex;
    EventFactory factory;
    runProducers([&] {
        {
            std::lock_guard<std::mutex> lock(producer_mutex);
            producer_threads.insert(std::this_thread::get_id());
        }
        for (int i = 0; i < 200; ++i) {
            EventPtr event;
            factory.create(event, 1);
            reactor(event);
        }
    });

    const unsigned expected =
        2 * REACTOR_THREADS * 200;  // the handler, and the handler behind the target reactor
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return handled == expected; }));
        for (const auto& id : handler_threads) EXPECT_EQ(0u, producer_threads.count(id));
    }
    EXPECT_EQ(REACTOR_THREADS * 200u, target.getEventsIn());
    scheduler.remove_active_user();
    scheduler.shutdown();
}

TEST(ReactorThreadsTest, QueuedDeliveriesAreCountedUntilTheyRunFailOrAreDropped) {
    EventFactory factory;
    const auto post = [&](Reactor& reactor, int n) {
        for (int i = 0; i < n; ++i) {
            EventPtr event;
            factory.create(event, 1);
            reactor(event);
        }
    };
    PlainReactor reactor;
    reactor.setId("source");
    configure(reactor, "<Workspace>w</Workspace><QueueEventDelivery>true</QueueEventDelivery>");
    std::atomic<unsigned> handled{0};
    reactor.addConnection("a", [&](EventPtr) { ++handled; });
    reactor.addConnection("b", [&](EventPtr) { throw std::runtime_error("delivery failed"); });
    reactor.start();
    {
        dozi::single_service_scheduler scheduler;
        scheduler.set_num_threads(1);
        scheduler.add_active_user();
        reactor.setScheduler(scheduler);
        // The scheduler's one thread is held: the deliveries wait, counted.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        scheduler.post([released] { released.wait(); });
        post(reactor, 3);
        EXPECT_EQ(6u, reactor.pendingDeliveries());
        release.set_value();
        // Run or failed, each is done.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (reactor.pendingDeliveries() != 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(0u, reactor.pendingDeliveries());
        EXPECT_EQ(3u, handled.load());
        scheduler.remove_active_user();
        scheduler.shutdown();
    }
    {
        // A scheduler that goes with its tasks never run: they are not left counted.
        dozi::single_service_scheduler idle;
        reactor.setScheduler(idle);
        post(reactor, 2);
        EXPECT_EQ(4u, reactor.pendingDeliveries());
    }
    EXPECT_EQ(0u, reactor.pendingDeliveries());
    EXPECT_EQ(3u, handled.load());
}
