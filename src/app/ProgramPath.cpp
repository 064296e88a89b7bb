#include <marrowfin/ProgramPath.hpp>

#include <ferrowind/Exception.hpp>

#include <filesystem>
#include <system_error>

namespace ferrowind::capture {

std::string readProgramPath() {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || target.empty()) DOZI_THROW_EXCEPTION(ferrowind::Exception("readlink() failed."));
    return target.string();
}

}  // namespace ferrowind::capture
