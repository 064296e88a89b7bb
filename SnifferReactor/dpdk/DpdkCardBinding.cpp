// Card binding for dedicated capture: kernel modules, the map of the
// machine's Ethernet cards, moving the named cards to the DPDK driver, the
// restore script and the dedicated-capture interface list. Linux files only.
#include <sniffer/DpdkNetworkCapture.hpp>

#include <log4cplus/loggingmacros.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>

namespace ferrowind {

namespace fs = std::filesystem;

namespace dpdkbind {

struct CompatibleDevice {
    std::uint32_t vendor;
    std::uint32_t device;
};

const CompatibleDevice DPDK_COMPATIBLE_DEVICES[] = {
#include "DpdkCompatibleDevices.inc"
};

std::string firstLine(const std::string& path, bool& opened) {
    std::ifstream in(path);
    opened = static_cast<bool>(in);
    std::string line;
    if (opened) std::getline(in, line);
    return line;
}

// One write of the text, without a line end, as sysfs expects; false (with
// the reason in `error`) when the file cannot be opened or the kernel refuses.
bool writeSysfs(const std::string& path, const std::string& text, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = "could not open " + path;
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int write_errno = errno;
    const int closed = ::close(fd);
    if (n != static_cast<ssize_t>(text.size()) || closed != 0) {
        error = "could not write " + text + " to " + path + ": " +
                std::strerror(n < 0 ? write_errno : (closed != 0 ? errno : EIO));
        return false;
    }
    return true;
}

// The driver holding a card: the name the device's "driver" link points to,
// so drivers built into the kernel (no module directory) are named as well.
std::string boundDriver(const fs::path& device) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(device / "driver", ec);
    if (ec) return {};
    return target.filename().string();
}

// The card's network interface: in its "net" directory, or for a virtio card
// in that of its virtio device, without which its routes would go unseen.
std::string interfaceOf(const fs::path& device) {
    std::vector<fs::path> candidates{device / "net"};
    std::error_code ec;
    for (fs::directory_iterator it(device, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("virtio", 0) == 0) candidates.push_back(it->path() / "net");
    for (const fs::path& net : candidates) {
        std::set<std::string> names;  // the first one by name: directory order is not stable
        for (fs::directory_iterator n(net, ec), nend; !ec && n != nend; n.increment(ec))
            names.insert(n->path().filename().string());
        ec.clear();
        if (!names.empty()) return *names.begin();
    }
    return {};
}

}  // namespace dpdkbind

bool DpdkNetworkCaptureStrategy::isValidDriverName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    return true;
}

void DpdkNetworkCaptureStrategy::init_uio_driver() {
    LOG4CPLUS_DEBUG(m_logger, "Entering DpdkNetworkCaptureStrategy::init_uio_driver");
    const DpdkSystemPaths& paths = systemPaths();
    const std::string modules = paths.procfs + "/modules";
    std::ifstream in(modules);
    if (!in) {
        LOG4CPLUS_ERROR(m_logger, "could not open " << modules);
        return;
    }
    const std::string& driver = m_uio_driver_module_name;
    bool driver_loaded = false;
    bool uio_loaded = false;
    static const std::regex module_line("^(\\S+) .*$");
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, match, module_line)) continue;
        const std::string name = match[1];
        if (name == driver || (driver == "vfio-pci" && name == "vfio_pci")) driver_loaded = true;
        if (name == "uio") uio_loaded = true;
    }
    if (driver_loaded && uio_loaded) {
        LOG4CPLUS_INFO(m_logger, "UIO drivers are already loaded " << driver);
        return;
    }
    const std::string version_file = paths.procfs + "/version";
    std::ifstream version_in(version_file);
    if (!version_in) throw std::runtime_error("could not open " + version_file);
    static const std::regex version_line("^Linux version (\\S+) .*$");
    std::getline(version_in, line);
    if (!std::regex_match(line, match, version_line))
        throw std::runtime_error("could not get kernel version from " + version_file);
    const std::string version = match[1];
    if (!uio_loaded) load_uio_module(version, "uio");
    if (!driver_loaded) load_uio_module(version, driver);
    LOG4CPLUS_DEBUG(m_logger, "Leaving DpdkNetworkCaptureStrategy::init_uio_driver");
}

void DpdkNetworkCaptureStrategy::load_uio_module(const std::string& kernelVersion,
                                                 const std::string& module) {
    // Both reach a path: only plain names (the driver was checked at start-up,
    // the version comes from the kernel).
    if (!isValidDriverName(module) || kernelVersion.find('/') != std::string::npos || kernelVersion == ".." ||
        kernelVersion == ".")
        throw std::runtime_error("could not find kernel module " + module);
    const std::string path =
        systemPaths().modules + "/" + kernelVersion + "/kernel/drivers/uio/" + module + ".ko";
    LOG4CPLUS_DEBUG(m_logger, "Entering DpdkNetworkCaptureStrategy::load_uio_module, path: " << path);
    std::error_code ec;
    if (!fs::exists(path, ec)) throw std::runtime_error("could not find kernel module " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("could not open kernel module " + path);
    std::vector<char> image;
    try {
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("could not allocate memory for kernel module" + path);
    }
    if (::syscall(SYS_init_module, image.data(), image.size(), "") < 0)
        throw std::runtime_error("could not load kernel module " + path);
    LOG4CPLUS_INFO(m_logger, "loaded " << module << " kernel module");
    LOG4CPLUS_DEBUG(m_logger, "Leaving DpdkNetworkCaptureStrategy::load_uio_module");
}

void DpdkNetworkCaptureStrategy::pci_build_meta(log4cplus::Logger& logger, PciInfoMap& map,
                                                const DpdkSystemPaths& paths) {
    LOG4CPLUS_DEBUG(logger, "Entering DpdkNetworkCaptureStrategy::pci_build_meta");
    std::set<std::string> compatible;
    for (const auto& d : dpdkbind::DPDK_COMPATIBLE_DEVICES) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%04x 0x%04x", d.vendor, d.device);
        compatible.insert(text);
    }
    std::map<std::string, std::string> interfaces;  // interface name -> PCI address
    std::error_code ec;
    for (fs::directory_iterator it(paths.sysfs + "/bus/pci/devices", ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path device = it->path();
        const std::string address = device.filename().string();
        bool opened = false;
        const std::string klass = dpdkbind::firstLine((device / "class").string(), opened);
        if (!opened) {
            LOG4CPLUS_ERROR(logger, "could not open " << (device / "class").string());
            continue;
        }
        if (klass != "0x020000") continue;
        const std::string vendor = dpdkbind::firstLine((device / "vendor").string(), opened);
        if (!opened) {
            LOG4CPLUS_ERROR(logger, "could not open " << (device / "vendor").string());
            continue;
        }
        const std::string id = dpdkbind::firstLine((device / "device").string(), opened);
        if (!opened) {
            LOG4CPLUS_ERROR(logger, "could not open " << (device / "device").string());
            continue;
        }
        pci_info info;
        info.vendor = vendor.size() > 2 ? vendor.substr(2, 4) : std::string();
        info.device = id.size() > 2 ? id.substr(2, 4) : std::string();
        const std::string ifname = dpdkbind::interfaceOf(device);
        if (!ifname.empty()) {
            info.ifname = ifname;
            interfaces[ifname] = address;
        }
        info.driver = dpdkbind::boundDriver(device);
        info.compatible = compatible.count(vendor + " " + id) != 0;
        map[address] = info;
    }
    const std::string routes = paths.procfs + "/net/route";
    std::ifstream in(routes);
    if (!in) {
        LOG4CPLUS_ERROR(logger, "could not open " << routes);
        return;
    }
    static const std::regex route_line("^(\\S+)\\s+(\\S+).*");
    std::string line;
    std::getline(in, line);  // header
    std::smatch match;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, match, route_line)) continue;
        const auto ifc = interfaces.find(match[1]);
        if (ifc == interfaces.end()) continue;
        const auto card = map.find(ifc->second);
        if (card == map.end()) {
            LOG4CPLUS_DEBUG(logger, "No PCI info found for device " << ifc->second);
            continue;
        }
        if (match[2] == "00000000" || match[2] == "0000FEA9") card->second.active = true;
    }
    LOG4CPLUS_DEBUG(logger, "Leaving DpdkNetworkCaptureStrategy::pci_build_meta");
}

void DpdkNetworkCaptureStrategy::getInterfaceList(log4cplus::Logger& logger, std::ostream& out,
                                                  const DpdkSystemPaths& paths) {
    PciInfoMap map;
    pci_build_meta(logger, map, paths);
    auto line = [&out](const std::string& address, const pci_info& info) {
        out << address << " driver=" << info.driver << " if=" << info.ifname;
        if (info.active) out << " *Active*";
        out << '\n';
    };
    out << "Dedicated capture mode compatible devices\n=========================================\n";
    for (const auto& [address, info] : map)
        if (info.compatible) line(address, info);
    out << "\nDedicated capture mode non-compatible devices\n=============================================\n";
    for (const auto& [address, info] : map)
        if (!info.compatible) line(address, info);
}

bool DpdkNetworkCaptureStrategy::set_driver_for_device(const std::string& pciAddress,
                                                       const std::string& driver, const std::string& vendor,
                                                       const std::string& device) {
    const std::string sysfs = systemPaths().sysfs;
    const std::string new_id = sysfs + "/bus/pci/drivers/" + driver + "/new_id";
    const std::string override_path = sysfs + "/bus/pci/devices/" + pciAddress + "/driver_override";
    std::string new_id_error;
    // new_id is refused when the driver knows the ids already: then the
    // card is named to the driver directly.
    if (dpdkbind::writeSysfs(new_id, vendor + " " + device, new_id_error)) return true;
    std::string override_error;
    if (dpdkbind::writeSysfs(override_path, driver, override_error)) return true;
    LOG4CPLUS_ERROR(m_logger, "Failed to set driver " << driver << " for device " << pciAddress
                                                      << ". Unable to open " << new_id << " and "
                                                      << override_path << " (" << new_id_error << "; "
                                                      << override_error << ")");
    return false;
}

void DpdkNetworkCaptureStrategy::bind_dpdk_nics() {
    LOG4CPLUS_DEBUG(m_logger, "Entering DpdkNetworkCaptureStrategy::bind_dpdk_nics");
    m_bound_cards.clear();
    m_former_drivers.clear();
    PciInfoMap map;
    pci_build_meta(m_logger, map, systemPaths());
    const std::string sysfs = systemPaths().sysfs;
    const std::string& driver = m_uio_driver_module_name;
    const std::string script_path = m_reactor.getScriptsDirectory() + "/restore_interfaces.sh";
    std::ofstream script(script_path, std::ios::out | std::ios::trunc);
    if (!script) LOG4CPLUS_ERROR(m_logger, "could not open " << script_path);

    // Only the cards named by Interface elements leave the kernel; replaying
    // files takes none.
    const std::set<std::string> wanted =
        pcapOnly() || !isValidDriverName(driver) ? std::set<std::string>() : m_capture_interfaces;
    for (const auto& [address, info] : map) {
        if (wanted.count(address) == 0) continue;
        if (!info.compatible || info.active) {
            LOG4CPLUS_WARN(m_logger, "Not binding " << address
                                                    << (info.active ? ": it carries an active route"
                                                                    : ": not a DPDK-compatible device"));
            continue;
        }
        LOG4CPLUS_DEBUG(m_logger, "Binding uio driver to " << info.device << " with pci addr " << address);
        LOG4CPLUS_DEBUG(m_logger, "pci addr " << address << " is currently bound to " << info.driver);
        if (info.driver == driver) continue;
        if (info.driver.empty()) {
            // Nothing could take it back afterwards.
            LOG4CPLUS_WARN(m_logger, "Not binding " << address << ": it has no kernel driver to return to");
            continue;
        }
        std::string error;
        LOG4CPLUS_DEBUG(
            m_logger, "unbinding " << info.driver << " from " << info.device << " with pci addr " << address);
        if (!dpdkbind::writeSysfs(sysfs + "/bus/pci/drivers/" + info.driver + "/unbind", address, error)) {
            LOG4CPLUS_ERROR(m_logger, error);
            continue;
        }
        LOG4CPLUS_DEBUG(m_logger,
                        "Binding " << driver << " driver to " << info.device << " with pci addr " << address);
        // From here on the card has left its driver: its way back is written
        // whatever happens next.
        m_bound_cards.push_back(address);
        m_former_drivers[address] = info.driver;
        if (script) {
            script << "echo " << address << " >> " << sysfs << "/bus/pci/drivers/" << driver << "/unbind\n"
                   << "echo " << info.driver << " >> " << sysfs << "/bus/pci/devices/" << address
                   << "/driver_override\n"
                   << "echo " << address << " >> " << sysfs << "/bus/pci/drivers/" << info.driver
                   << "/bind\n";
            script.flush();
            if (!script) LOG4CPLUS_ERROR(m_logger, "could not write " << script_path);
        }
        if (!set_driver_for_device(address, driver, info.vendor, info.device)) continue;
        if (!dpdkbind::writeSysfs(sysfs + "/bus/pci/drivers/" + driver + "/bind", address, error) &&
            dpdkbind::boundDriver(sysfs + "/bus/pci/devices/" + address) != driver)
            LOG4CPLUS_ERROR(m_logger, error);
    }
    LOG4CPLUS_DEBUG(m_logger, "Leaving DpdkNetworkCaptureStrategy::bind_dpdk_nics");
}

void DpdkNetworkCaptureStrategy::unbind_dpdk_nics() {
    const std::string sysfs = systemPaths().sysfs;
    for (const std::string& address : m_bound_cards) {
        const std::string& former = m_former_drivers[address];
        std::string error;
        if (dpdkbind::boundDriver(sysfs + "/bus/pci/devices/" + address) == m_uio_driver_module_name &&
            !dpdkbind::writeSysfs(sysfs + "/bus/pci/drivers/" + m_uio_driver_module_name + "/unbind", address,
                                  error))
            LOG4CPLUS_ERROR(m_logger, error);
        if (!dpdkbind::writeSysfs(sysfs + "/bus/pci/devices/" + address + "/driver_override", former, error))
            LOG4CPLUS_ERROR(m_logger, error);
        if (!dpdkbind::writeSysfs(sysfs + "/bus/pci/drivers/" + former + "/bind", address, error))
            LOG4CPLUS_ERROR(m_logger, error);
        else
            LOG4CPLUS_INFO(m_logger, "Gave " << address << " back to " << former);
    }
    m_bound_cards.clear();
    m_former_drivers.clear();
}

}  // namespace ferrowind
