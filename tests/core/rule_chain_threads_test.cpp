// Many threads evaluate one chain at once while a regular expression fails
// on some of their events.
#include <ferrowind/RuleChain.hpp>
#include <ferrowind/YajlParser.hpp>

#include "core/support/RulesFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace ferrowind;

TEST(RuleChainThreadsTest, ConcurrentEvaluationOfOneChain) {
    testsupport::useFixedIcuLocale();
    const Vocabulary vocabulary = testsupport::makeRulesVocabulary();
    RuleChain chain;
    const YajlParser parser(R"({"matchAllComparisons": false, "comparisons": [
        {"term": "t.string", "type": "regex", "value": "(x|xx)+$"},
        {"term": "t.string", "type": "contains-primary", "value": "NEEDLE"},
        {"term": "t.string", "type": "starts-with", "value": "go"},
        {"term": "t.uint32", "type": "greater-than", "value": "100"}
    ]})");
    chain.parseConfig(parser.get(), vocabulary);

    const EventPtr hostile = testsupport::makeEvent(vocabulary, "t.string", {std::string(64, 'x') + "y"});
    const EventPtr needle = testsupport::makeEvent(vocabulary, "t.string", {"a needle in hay"});
    const EventPtr go = testsupport::makeEvent(vocabulary, "t.string", {"gone"});
    const EventPtr big = testsupport::makeEvent(vocabulary, "t.uint32", {"101"});
    const EventPtr none = testsupport::makeEvent(vocabulary, "t.string", {"hay"});

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (chain.matches(hostile)) ++wrong;  // no other comparison takes it
                if (!chain.matches(needle) || !chain.matches(go) || !chain.matches(big)) ++wrong;
                if (chain.matches(none)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(chain.getComparisons()[0].isEnabled());  // hostile text never switches it off
}
