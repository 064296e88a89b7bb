#include <dozi/admin_rights.hpp>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

// Identity changes belong to the whole process: run them in a forked child
// so the test program keeps root. Returns the child's exit status.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr long NOBODY = 65534;  // user nobody and group nogroup on Debian

}  // namespace

TEST(AdminRights, LooksUpSystemIds) {
    EXPECT_EQ(0, dozi::admin_rights::find_user_id("root"));
    EXPECT_EQ(NOBODY, dozi::admin_rights::find_user_id("nobody"));
    EXPECT_EQ(NOBODY, dozi::admin_rights::find_group_id("nogroup"));
    EXPECT_EQ(-1, dozi::admin_rights::find_user_id("no-such-user-mf"));
    EXPECT_EQ(-1, dozi::admin_rights::find_group_id("no-such-group-mf"));
    EXPECT_EQ(-1, dozi::admin_rights::find_user_id(""));
}

TEST(AdminRights, RunsAsAnUnprivilegedUserAndTakesRootBackForASection) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(0, inChild([] {
                  if (dozi::admin_rights::run_as_group("nogroup") != NOBODY) return 1;
                  if (dozi::admin_rights::run_as_user("nobody") != NOBODY) return 2;
                  if (::geteuid() != NOBODY || ::getegid() != NOBODY) return 3;
                  // Root's supplementary groups went with the group switch.
                  gid_t groups[8];
                  const int n = ::getgroups(8, groups);
                  if (n != 1 || groups[0] != NOBODY) return 4;
                  // The effective user cannot touch root's files any more.
                  if (::eaccess("/root", W_OK) == 0) return 5;
                  {
                      dozi::admin_rights rights(false);
                      if (!rights.has_rights() || ::geteuid() != 0) return 6;
                  }
                  if (::geteuid() != NOBODY) return 7;
                  dozi::admin_rights rights;
                  rights.release();
                  rights.release();  // a second release changes nothing
                  return ::geteuid() == NOBODY ? 0 : 8;
              }));
    EXPECT_EQ(0u, ::geteuid());
}

TEST(AdminRights, RefusalsReturnANegativeValue) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(0, inChild([] {
                  if (dozi::admin_rights::run_as_user("no-such-user-mf") >= 0) return 1;
                  if (dozi::admin_rights::run_as_group("no-such-group-mf") >= 0) return 2;
                  if (::geteuid() != 0 || ::getegid() != 0) return 3;
                  // A process that dropped root for good cannot take another identity.
                  if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) return 4;
                  if (dozi::admin_rights::run_as_user("root") >= 0) return 5;
                  if (dozi::admin_rights::run_as_group("root") >= 0) return 6;
                  dozi::admin_rights rights(false);
                  if (rights.has_rights()) return 7;
                  // Its own identity is always available.
                  return dozi::admin_rights::run_as_user("nobody") == NOBODY ? 0 : 8;
              }));
}
