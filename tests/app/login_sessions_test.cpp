// Sessions of the local HTTP interface.
#include <marrowfin/LoginSessions.hpp>

#include <gtest/gtest.h>

#include <set>

using ferrowind::capture::LoginSessions;

namespace {

LoginSessions::Clock::time_point g_now;
LoginSessions::Clock::time_point testNow() { return g_now; }

}  // namespace

TEST(LoginSessions, EachLoginGetsItsOwnUnguessableId) {
    LoginSessions sessions;
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = sessions.create();
        EXPECT_EQ(id.size(), 64u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(sessions.isValid(id));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
    for (const std::string& forged : {std::string(), std::string("abc"), std::string(64, '0'),
                                      *ids.begin() + "0", ids.begin()->substr(0, 63) + "x"}) {
        EXPECT_FALSE(sessions.isValid(forged)) << forged;
    }
}

TEST(LoginSessions, SessionsExpireAndTheTableStaysBounded) {
    LoginSessions sessions;
    g_now = LoginSessions::Clock::time_point(std::chrono::hours(1));
    sessions.setClockForTest(&testNow);
    const std::string first = sessions.create();
    g_now += std::chrono::seconds(1);
    const std::string second = sessions.create();
    for (std::size_t i = 2; i < LoginSessions::MAX_SESSIONS + 10; ++i) {
        g_now += std::chrono::milliseconds(1);
        sessions.create();
    }
    EXPECT_EQ(sessions.size(), LoginSessions::MAX_SESSIONS);
    EXPECT_FALSE(sessions.isValid(first));  // the oldest went first
    EXPECT_FALSE(sessions.isValid(second));

    const std::string late = sessions.create();
    EXPECT_TRUE(sessions.isValid(late));
    g_now += LoginSessions::LIFETIME;
    EXPECT_FALSE(sessions.isValid(late));
    sessions.create();
    EXPECT_EQ(sessions.size(), 1u);  // expired ones are dropped on the next login
}

TEST(LoginSessions, AFloodOfLoginsEvictsIdleSessionsNotTheOneInUse) {
    LoginSessions sessions;
    const std::string admin = sessions.create();
    const std::string idle = sessions.create();
    for (std::size_t i = 0; i < 3 * LoginSessions::MAX_SESSIONS; ++i) {
        sessions.create();
        if (i % 100 == 0) ASSERT_TRUE(sessions.isValid(admin)) << i;  // the administrator keeps working
    }
    EXPECT_TRUE(sessions.isValid(admin));
    EXPECT_FALSE(sessions.isValid(idle));
    EXPECT_EQ(sessions.size(), LoginSessions::MAX_SESSIONS);
}

TEST(LoginSessions, LogoutEndsTheSession) {
    LoginSessions sessions;
    const std::string a = sessions.create();
    const std::string b = sessions.create();
    EXPECT_TRUE(sessions.remove(a));
    EXPECT_FALSE(sessions.isValid(a));
    EXPECT_FALSE(sessions.remove(a));
    EXPECT_TRUE(sessions.isValid(b));
}
