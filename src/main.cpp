// Process entry of marrowfin and marrowfin-rhel6.
#include <marrowfin/MainConfig.hpp>
#include <marrowfin/ProgramPath.hpp>
#include <marrowfin/Run.hpp>

#include <log4cplus/initializer.h>

#include <pwd.h>
#include <unistd.h>
#include <iostream>
#include <string>

namespace {

void warnIfNotInstallationOwner(const std::string& programPath) {
    const long owner = MainConfig::getDefaultConfFileOwner(programPath);
    const uid_t uid = ::getuid();
    if (owner == static_cast<long>(uid) || uid == 0 || ::geteuid() == 0) return;
    std::cerr
        << "WARNING: marrowfin is currently not run by the correct user. Needs to run marrowfin as root ";
    if (owner >= 0) {
        if (const passwd* user = ::getpwuid(static_cast<uid_t>(owner))) std::cerr << "or " << user->pw_name;
    }
    std::cerr << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
    log4cplus::Initializer logging;
    MainConfig& config = MainConfig::getInstance();
    std::string programPath;
    try {
        programPath = ferrowind::capture::readProgramPath();
    } catch (const std::exception& e) {
        std::cerr << "error: cannot find the marrowfin executable: " << e.what() << std::endl;
        return 2;
    }
    if (config.detectIndependentAgent(programPath)) warnIfNotInstallationOwner(programPath);

    const int parsed = config.parseArgs(argc, argv);
    if (parsed < 0) return -parsed;
    if (parsed > 0) return 0;

    if (config.m_activate_template || config.m_deactivate_template) {
        config.updateProductTemplateConfiguration(programPath,
                                                  config.m_activate_template ? config.m_template_name : "");
        return 0;
    }
    return ferrowind::capture::run(config);
}
