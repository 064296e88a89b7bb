// Bind-variable substitution of TNS queries: the texts a flow sent before, then
// a query and what it becomes (nullopt: left as sent).
#include <qosmos/TnsBindVariables.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tns_bind_test {

using namespace qosmos::handlers;

std::optional<std::string> run(tns_ctx& ctx, const std::string& text) {
    std::size_t n = 0;
    auto out = tns_query_sub_bind_vars_string(ctx, text.data(), text.size(), n);
    if (out) EXPECT_EQ(n, out->size());
    return out;
}

TEST(TnsBindTest, SubstitutionRules) {
    struct Case {
        std::vector<std::string> before;
        std::string query;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"BEGIN :x := 5; END;"}, "SELECT * FROM t WHERE a = :X", "SELECT * FROM t WHERE a = 5"},
        {{":x := 'a;b' ;"}, ":x", "'a;b' "},
        {{":x := 5 / 2;"}, ":x", "5 "},
        {{}, ":x := 1; a = :x", ":x := 1; a = 1"},
        {{":x := 1"}, "a = ':x' || :x", "a = ':x' || 1"},
        {{":x := 1"}, ":x", "1"},
        {{":x := 1"}, ":x:x", "11"},
        {{":x := 1"}, "a::x", "a:1"},
        {{}, "SELECT a INTO :v FROM t;", std::nullopt},
        {{"SELECT a INTO :v FROM t;"}, "q :v", "q (SELECT a  FROM t)"},
        {{"SELECT a INTO :v FROM t WHERE b = 1;"}, ":v", "(SELECT a  FROM t WHERE b = 1)"},
        {{":v := 1"}, "FETCH c INTO :v", std::nullopt},
        {{":x=5;"}, ":x", std::nullopt},
        {{":x := ;"}, ":x", std::nullopt},
        {{":a_b#$1 := 7;"}, ":a_b", std::nullopt},
        {{":a_b#$1 := 7;"}, ":A_B#$1", "7"},
        {{":x := 1", ":x := 2"}, ":x", "2"},                     // the newer assignment hides the older
        {{":x := :y"}, ":x", ":y"},                              // a value is stored as written
        {{":x := 1"}, std::string("a = :x\0 :x", 10), "a = 1"},  // up to the NUL byte
        {{}, std::string("a = :x\0 tail", 12), std::nullopt},
        {{":x := 1"}, "'unterminated :x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        tns_ctx ctx;
        tns_ctx_init(ctx);
        for (const auto& text : c.before) run(ctx, text);
        EXPECT_EQ(run(ctx, c.query), c.expected);
        EXPECT_TRUE(ctx.subs.empty());
        tns_ctx_cleanup(ctx);
        EXPECT_EQ(ctx.var_count, 0);
    }
}

// At most 1000 variables per flow (the oldest go), values and the text after
// substitution bounded: what would exceed them is not stored or left as sent.
TEST(TnsBindTest, Bounds) {
    tns_ctx ctx;
    tns_ctx_init(ctx);
    for (int i = 0; i < 1002; ++i) run(ctx, ":v" + std::to_string(i) + " := " + std::to_string(i) + ";");
    EXPECT_EQ(ctx.var_count, 1000);
    EXPECT_EQ(run(ctx, ":v0 :v1"), std::nullopt);
    EXPECT_EQ(run(ctx, ":v2"), "2");

    run(ctx, ":big := " + std::string(kTnsMaxValue + 1, 'x'));
    EXPECT_EQ(run(ctx, ":big"), std::nullopt);
    run(ctx, ":wide := " + std::string(kTnsMaxValue, 'x'));
    std::string many;
    while (many.size() / 6 * kTnsMaxValue <= kTnsMaxQuery) many += ":wide ";
    EXPECT_EQ(run(ctx, many), std::nullopt);
    EXPECT_EQ(run(ctx, ":wide")->size(), kTnsMaxValue);

    std::size_t n = 7;
    EXPECT_EQ(tns_query_sub_bind_vars_string(ctx, nullptr, 10, n), std::nullopt);
    EXPECT_EQ(tns_query_sub_bind_vars_string(ctx, ":v2", 0, n), std::nullopt);
    EXPECT_EQ(n, 0u);
}

}  // namespace tns_bind_test
