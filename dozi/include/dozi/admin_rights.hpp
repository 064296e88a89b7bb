// Process identity: running as a configured user and group, and short
// sections with administrator rights.
#pragma once

#include <log4cplus/logger.h>

#include <sys/types.h>
#include <mutex>
#include <string>

namespace dozi {

// run_as_user/run_as_group switch the effective identity only; the real and
// saved ids stay, so an admin_rights section can take root back for a
// privileged call (opening a capture device) when the process started as
// root. All identity changes of the process are serialised by one lock.
class admin_rights {
public:
    static constexpr uid_t ADMIN_USER_ID = 0;

    // Takes the process-wide lock and, when the process may, makes root the
    // effective user until release() or destruction.
    explicit admin_rights(bool use_log = true);
    virtual ~admin_rights();

    admin_rights(const admin_rights&) = delete;
    admin_rights& operator=(const admin_rights&) = delete;

    // Gives back the effective user that was there before and the lock.
    void release();

    // Whether root is the effective user within this section.
    bool has_rights() const { return m_has_rights; }

    // Switches the effective user to the named account (its supplementary
    // groups are not changed). Returns its user id, or -1 when the account is
    // unknown or the switch is refused.
    static long run_as_user(const std::string& user_name);

    // Switches the effective group to the named group and, when the process
    // may, makes it the only supplementary group (root's groups are dropped).
    // Returns its group id, or -1 when the group is unknown or the switch is
    // refused.
    static long run_as_group(const std::string& group_name);

    // The id of a user or group name from the system databases, or -1.
    static long find_user_id(const std::string& user_name);
    static long find_group_id(const std::string& group_name);

private:
    log4cplus::Logger m_logger;
    std::unique_lock<std::recursive_mutex> m_lock;
    uid_t m_user_id;
    bool m_has_rights = false;
    bool m_use_log;
    bool m_active = true;
};

}  // namespace dozi
