#include <dozi/admin_rights.hpp>

#include <log4cplus/loggingmacros.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace dozi {

namespace {

std::recursive_mutex& identity_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Makes root the effective user for one identity change; puts the previous
// effective user back unless told to keep the new identity.
class root_for_change {
public:
    root_for_change() : m_old_euid(::geteuid()) {
        if (m_old_euid != admin_rights::ADMIN_USER_ID)
            m_switched = ::seteuid(admin_rights::ADMIN_USER_ID) == 0;
    }
    ~root_for_change() {
        if (m_switched && ::geteuid() == admin_rights::ADMIN_USER_ID) {
            if (::seteuid(m_old_euid) != 0) {
                // Cannot happen: the old effective user is the real or saved one.
            }
        }
    }
    root_for_change(const root_for_change&) = delete;
    root_for_change& operator=(const root_for_change&) = delete;

private:
    uid_t m_old_euid;
    bool m_switched = false;
};

long buffer_size(int name) {
    const long size = ::sysconf(name);
    return size > 0 ? size : 16384;
}

}  // namespace

admin_rights::admin_rights(bool use_log)
    : m_logger(log4cplus::Logger::getInstance("dozi.admin_rights")),
      m_lock(identity_mutex()),
      m_user_id(::geteuid()),
      m_use_log(use_log) {
    if (m_user_id == ADMIN_USER_ID) {
        m_has_rights = true;
    } else if (::seteuid(ADMIN_USER_ID) == 0) {
        m_has_rights = true;
        if (m_use_log) LOG4CPLUS_DEBUG(m_logger, "Gained administrative rights (" << m_user_id << ")");
    } else if (m_use_log) {
        LOG4CPLUS_WARN(m_logger, "Unable to gain administrative rights (" << m_user_id << ")");
    }
}

admin_rights::~admin_rights() { release(); }

void admin_rights::release() {
    if (!m_active) return;
    m_active = false;
    if (m_has_rights && m_user_id != ADMIN_USER_ID) {
        if (::seteuid(m_user_id) == 0) {
            if (m_use_log) LOG4CPLUS_DEBUG(m_logger, "Released administrative rights (" << m_user_id << ")");
        } else if (m_use_log) {
            LOG4CPLUS_ERROR(m_logger, "Unable to release administrative rights (" << m_user_id << ")");
        }
    }
    m_has_rights = false;
    m_lock.unlock();
}

long admin_rights::find_user_id(const std::string& user_name) {
    std::vector<char> buf(static_cast<std::size_t>(buffer_size(_SC_GETPW_R_SIZE_MAX)));
    struct passwd pwd {};
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwnam_r(user_name.c_str(), &pwd, buf.data(), buf.size(), &found)) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    return (rc == 0 && found != nullptr) ? static_cast<long>(found->pw_uid) : -1;
}

long admin_rights::find_group_id(const std::string& group_name) {
    std::vector<char> buf(static_cast<std::size_t>(buffer_size(_SC_GETGR_R_SIZE_MAX)));
    struct group grp {};
    struct group* found = nullptr;
    int rc;
    while ((rc = ::getgrnam_r(group_name.c_str(), &grp, buf.data(), buf.size(), &found)) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    return (rc == 0 && found != nullptr) ? static_cast<long>(found->gr_gid) : -1;
}

long admin_rights::run_as_user(const std::string& user_name) {
    std::lock_guard<std::recursive_mutex> lock(identity_mutex());
    const long id = find_user_id(user_name);
    if (id < 0) return -1;
    const auto uid = static_cast<uid_t>(id);
    if (::geteuid() == uid) return id;
    const uid_t old_euid = ::geteuid();
    // Going from one unprivileged user to another passes through root.
    if (old_euid != ADMIN_USER_ID && ::seteuid(ADMIN_USER_ID) != 0) return -1;
    if (::seteuid(uid) != 0) {
        if (::geteuid() != old_euid && ::seteuid(old_euid) != 0) {
            // The old effective user is the real or saved one: cannot fail.
        }
        return -1;
    }
    return id;
}

long admin_rights::run_as_group(const std::string& group_name) {
    std::lock_guard<std::recursive_mutex> lock(identity_mutex());
    const long id = find_group_id(group_name);
    if (id < 0) return -1;
    const auto gid = static_cast<gid_t>(id);
    root_for_change root;
    if (::geteuid() == ADMIN_USER_ID && ::setgroups(1, &gid) != 0) return -1;
    if (::setegid(gid) != 0) return -1;
    return id;
}

}  // namespace dozi
