#include <ferrowind/ReactionEngine.hpp>

#include "support/ReactionPlugins.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

using ferrowind::EventPtr;
using ferrowind::ReactionEngine;
using ferrowind::Reactor;

namespace reaction_engine_threads_test {

std::string reactorXml(const std::string& id, const std::string& extra) {
    return "<Reactor id=\"" + id +
           "\"><Plugin>EngineTestReactor</Plugin><Workspace>w</Workspace>"
           "<Running>true</Running>" +
           extra + "</Reactor>";
}

// "src" queues its deliveries to "dst" on the engine's workers.
struct QueuedNetwork {
    reaction_support::VocabularyTree vocabulary;
    ferrowind::CodecFactory codecs{vocabulary.m_vocab_mgr};
    ferrowind::ProtocolFactory protocols{vocabulary.m_vocab_mgr};
    ReactionEngine engine{vocabulary.m_vocab_mgr, codecs, protocols};
    QueuedNetwork() {
        vocabulary.m_tree.write(
            "reactors.xml",
            mf_test::fwConfig("8.1.1",
                              reactorXml("src", "<QueueEventDelivery>true</QueueEventDelivery>") +
                                  reactorXml("dst", "") +
                                  "<Connection id=\"c\"><Type>reactor</Type><From>src</From><To>dst</To>"
                                  "</Connection>"));
        engine.setConfigFile(vocabulary.m_tree.path("reactors.xml"));
        engine.openConfigFile();
    }
};

}  // namespace reaction_engine_threads_test

// Producers feed a reactor that queues its deliveries on the engine's
// workers, while other threads change temporary connections, statistics and
// the vocabulary: no change of a reactor meets another one, no event is lost.
TEST(ReactionEngineThreads, EventsFlowWhileTheNetworkAndTheVocabularyChange) {
    reaction_engine_threads_test::QueuedNetwork network;
    auto& vocabulary = network.vocabulary;
    auto& protocols = network.protocols;
    ReactionEngine& engine = network.engine;

    std::atomic<int> delivered{0};
    engine.addTempConnectionOut("dst", "sink", "test", [&](EventPtr e) {
        if (e) ++delivered;
    });
    Reactor* source = engine.addTempConnectionIn("src", "feed", "test", {});

    constexpr int kProducers = 4, kEvents = 2000;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&] {
            ferrowind::EventFactory factory;
            for (int i = 0; i < kEvents; ++i) {
                EventPtr event;
                factory.create(event, 1);
                (*source)(event);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            const std::string id = "tmp" + std::to_string(i);
            engine.addTempConnectionOut("dst", id, "churn", [](EventPtr) {});
            engine.removeTempConnection(id);
            std::ostringstream out;
            engine.writeStatsXML(out);
            engine.clearStats();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            vocabulary.m_vocab_mgr.addVocabulary("urn:vocab:v" + std::to_string(i), "v", "");
            protocols.updateVocabulary();
        }
    });
    for (int p = 0; p < kProducers; ++p) threads[p].join();
    while (delivered < kProducers * kEvents) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    for (std::size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(delivered, kProducers * kEvents);
    EXPECT_EQ(source->getEventsIn(), static_cast<std::uint32_t>(kProducers * kEvents));
    engine.shutdown();
}

// A reactor removed while deliveries to it still wait in the engine's queue:
// they are dropped, never run on the freed reactor.
TEST(ReactionEngineThreads, QueuedDeliveriesToARemovedReactorAreDropped) {
    reaction_engine_threads_test::QueuedNetwork network;
    ReactionEngine& engine = network.engine;
    std::atomic<int> delivered{0};
    engine.addTempConnectionOut("dst", "sink", "test", [&](EventPtr e) {
        if (e) ++delivered;
    });
    // Every worker waits, so the deliveries stay queued.
    std::atomic<bool> release{false};
    std::atomic<int> waiting{0};
    for (std::uint32_t w = 0; w < ReactionEngine::DEFAULT_NUM_THREADS; ++w) {
        engine.getScheduler().post([&] {
            ++waiting;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    while (waiting < static_cast<int>(ReactionEngine::DEFAULT_NUM_THREADS))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Reactor* source = engine.addTempConnectionIn("src", "feed", "test", {});
    ferrowind::EventFactory factory;
    constexpr int kEvents = 100;
    for (int i = 0; i < kEvents; ++i) {
        EventPtr event;
        factory.create(event, 1);
        (*source)(event);
    }
    EXPECT_EQ(static_cast<std::uint32_t>(kEvents), engine.getScheduler().getQueueSize());
    engine.removeReactor("dst");
    release = true;
    while (engine.getScheduler().getQueueSize() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(0, delivered);
    engine.shutdown();
}
