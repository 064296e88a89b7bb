// Changes of one reactor come from one thread at a time: while one thread's
// change is in progress, a change from another thread is refused, and nothing
// of it is applied.
#include <ferrowind/Reactor.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace ferrowind;

namespace {

// start() holds its change open until the test releases it; the nested
// Reactor::start() runs under the outer change of the same thread.
class HeldChangeReactor : public Reactor {
public:
    void start() override {
        WriteLock lock(*this);
        m_entered.set_value();
        m_release.wait();
        Reactor::start();
    }

    std::promise<void> m_entered;
    std::shared_future<void> m_release;
};

struct ReactorChange {
    const char* name;
    std::function<void(Reactor&)> apply;
};

const std::vector<ReactorChange>& reactorChangesFromAnotherThread() {
    static const std::vector<ReactorChange> changes = {
        {"start", [](Reactor& r) { r.Reactor::start(); }},
        {"stop", [](Reactor& r) { r.stop(); }},
        {"addConnection", [](Reactor& r) { r.addConnection("late", [](EventPtr) {}); }},
        {"removeConnection", [](Reactor& r) { r.removeConnection("first"); }},
        {"clearConnections", [](Reactor& r) { r.clearConnections(); }},
        {"setConfig", [](Reactor& r) { r.setConfig(Vocabulary(), nullptr); }},
        {"updateVocabulary", [](Reactor& r) { r.updateVocabulary(Vocabulary()); }},
    };
    return changes;
}

TEST(ReactorChangeThreadsTest, ChangeFromSecondThreadDuringChangeIsRefused) {
    HeldChangeReactor reactor;
    reactor.setId("held");
    reactor.addConnection("first", [](EventPtr) {});
    std::promise<void> release;
    reactor.m_release = release.get_future().share();
    std::future<void> entered = reactor.m_entered.get_future();
    std::thread changer([&reactor] { reactor.start(); });
    entered.wait();

    for (const ReactorChange& change : reactorChangesFromAnotherThread()) {
        SCOPED_TRACE(change.name);
        try {
            change.apply(reactor);
            ADD_FAILURE() << "change was not refused";
        } catch (const Reactor::ConcurrentChangeException& e) {
            EXPECT_EQ("Reactor is being changed by another thread; changes must come from one thread: held",
                      std::string(e.what()));
        }
    }

    release.set_value();
    changer.join();
    EXPECT_TRUE(reactor.isRunning());

    // Nothing refused was applied ("first" is still there, "late" is not),
    // and once the change is over another thread may change the reactor.
    std::thread([&reactor] {
        EXPECT_THROW(reactor.addConnection("first", [](EventPtr) {}), Reactor::AlreadyConnectedException);
        reactor.addConnection("late", [](EventPtr) {});
        reactor.stop();
    }).join();
    EXPECT_FALSE(reactor.isRunning());
}

}  // namespace
