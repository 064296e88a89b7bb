// Dedicated capture start-up (once per process), statistics and the test
// hooks of the DPDK capture strategy.
#include "DpdkData.hpp"

#include <sniffer/IPReassembler.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/YajlGen.hpp>

#include <log4cplus/loggingmacros.h>
#include <yajl/yajl_gen.h>

#include <rte_cycles.h>
#include <rte_dev.h>
#include <rte_devargs.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_ethdev.h>
#include <rte_malloc.h>
#include <rte_mbuf_dyn.h>
#include <rte_mbuf_pool_ops.h>
#include <rte_mempool.h>
#include <rte_memzone.h>
#include <rte_ring.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace ferrowind {

const std::string DpdkNetworkCaptureStrategy::UIO_DRIVER_MODULE_ELEMENT_NAME = "UioDriverModuleName";
const char* const DpdkNetworkCaptureStrategy::PORT_INFO_NAME = "MProc_port_info";
const char* const DpdkNetworkCaptureStrategy::MBUF_POOL_NAME = "MProc_pktmbuf_pool";
const char* const DpdkNetworkCaptureStrategy::CLIENT_RING_NAME_FORMAT = "MProc_Client_%u_RX";

SnifferReactor* DpdkNetworkCaptureStrategy::s_sniffer_reactor = nullptr;
std::atomic<std::uint8_t> DpdkNetworkCaptureStrategy::s_dpdk_num_clients{0};
std::atomic<std::uint8_t> DpdkNetworkCaptureStrategy::s_dpdk_rx_threads{1};

CaptureEpoch* CaptureEpoch::s_instance = nullptr;
int DpdkMbufFields::tsc_offset = -1;
int DpdkMbufFields::frag_count_offset = -1;
int DpdkMbufFields::rx_queue_offset = -1;
int DpdkMbufFields::rx_timestamp_offset = -1;
std::uint64_t DpdkMbufFields::rx_timestamp_flag = 0;

namespace dpdkstart {

constexpr unsigned MBUF_SIZE = 2048 + RTE_PKTMBUF_HEADROOM + sizeof(rte_mbuf);
constexpr unsigned MBUF_CACHE_SIZE = 512;

std::once_flag s_init_dpdk_flag;
std::once_flag s_epoch_flag;

// What the first successful start-up of the process made; later strategies
// of the same process use it.
struct SharedArea {
    DpdkPortInfo* port_info = nullptr;
    rte_mempool* pool = nullptr;
    DpdkClient* clients = nullptr;
    ClientRxBuffer* rx_buffers = nullptr;
    std::set<std::string> capture_interfaces;
    std::set<std::string> pcap_files;
    std::uint64_t bits_per_second = 0;
    std::string driver;
    bool reassemble_ip = true;
    unsigned capture_threads = 1;
    DpdkNetworkCaptureStrategy::HugePageSize huge_page_size = DpdkNetworkCaptureStrategy::HUGE_PAGE_UNSET;
};
SharedArea s_area;
// The names the port table points to live as long as the table: the process.
std::set<std::string> s_port_texts;
const char* portText(const std::string& text) { return s_port_texts.insert(text).first->c_str(); }

// The files of a pcap port's receive queues, in queue order, from its
// device arguments ("rx_pcap=A,rx_pcap=B,...").
std::vector<std::string> rxPcapFiles(const rte_eth_dev_info& info) {
    std::vector<std::string> files;
    const rte_devargs* args = info.device != nullptr ? rte_dev_devargs(info.device) : nullptr;
    if (args == nullptr || args->args == nullptr) return files;
    std::istringstream in(args->args);
    for (std::string item; std::getline(in, item, ',');)
        if (item.rfind("rx_pcap=", 0) == 0) files.push_back(item.substr(8));
    return files;
}

struct TestHooks {
    std::mutex mutex;
    bool set = false;
    std::vector<std::string> eal_arguments;
    unsigned mbuf_count = 0;
    DpdkSystemPaths paths;
};
TestHooks& hooks() {
    static TestHooks h;
    return h;
}

// The hooks of a test run of the program come from its environment.
void readEnvironmentHooks(std::vector<std::string>& arguments, unsigned& mbufCount) {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    if (h.set) {
        arguments = h.eal_arguments;
        mbufCount = h.mbuf_count;
        return;
    }
    if (const char* text = std::getenv("MARROWFIN_TEST_EAL_ARGS")) {
        std::istringstream in(text);
        for (std::string word; in >> word;) arguments.push_back(word);
    }
    if (const char* text = std::getenv("MARROWFIN_TEST_MBUF_COUNT"))
        mbufCount = std::strtoul(text, nullptr, 10);
}

bool hasArgument(const std::vector<std::string>& arguments, const std::string& name) {
    for (const auto& a : arguments)
        if (a == name || a.rfind(name + "=", 0) == 0) return true;
    return false;
}

// Config file of the DPDK primary process that would use our file prefix.
std::string primaryConfigPath(const std::vector<std::string>& arguments) {
    std::string prefix = "rte";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i].rfind("--file-prefix=", 0) == 0)
            prefix = arguments[i].substr(14);
        else if (arguments[i] == "--file-prefix" && i + 1 < arguments.size())
            prefix = arguments[i + 1];
    }
    const char* runtime = ::getuid() == 0 ? "/var/run" : std::getenv("XDG_RUNTIME_DIR");
    return std::string(runtime != nullptr ? runtime : "/tmp") + "/dpdk/" + prefix + "/config";
}

// Whether the frame file has at least one record.
bool pcapHasFrames(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    if (pcap == nullptr) return false;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    const bool any = pcap_next_ex(pcap, &header, &bytes) == 1;
    pcap_close(pcap);
    return any;
}

}  // namespace dpdkstart

// ---------------------------------------------------------------- hooks

void DpdkNetworkCaptureStrategy::setTestEalArguments(const std::vector<std::string>& arguments,
                                                     unsigned mbufCount) {
    auto& h = dpdkstart::hooks();
    std::lock_guard lock(h.mutex);
    h.set = true;
    h.eal_arguments = arguments;
    h.mbuf_count = mbufCount;
}

void DpdkNetworkCaptureStrategy::setSystemPaths(const DpdkSystemPaths& paths) {
    auto& h = dpdkstart::hooks();
    std::lock_guard lock(h.mutex);
    h.paths = paths;
}

const DpdkSystemPaths& DpdkNetworkCaptureStrategy::systemPaths() { return dpdkstart::hooks().paths; }

// ---------------------------------------------------------------- epoch and mbuf fields

CaptureEpoch::CaptureEpoch() : m_tsc_hz(rte_get_tsc_hz()), m_tsc_at_epoch(rte_rdtsc()), m_epoch{} {
    if (::clock_gettime(CLOCK_REALTIME, &m_epoch) != 0)
        throw std::runtime_error("Couldn't get current time.");
    if (m_tsc_hz == 0) m_tsc_hz = 1;
}

void CaptureEpoch::do_init() { s_instance = new CaptureEpoch(); }

void CaptureEpoch::set_dssl_timestamp(DSSL_Pkt& record, std::uint64_t tsc) {
    const CaptureEpoch& e = *s_instance;
    const std::uint64_t d = tsc - e.m_tsc_at_epoch;
    std::int64_t seconds = static_cast<std::int64_t>(d / e.m_tsc_hz) + e.m_epoch.tv_sec;
    std::int64_t micros =
        static_cast<std::int64_t>((d % e.m_tsc_hz) * 1000000 / e.m_tsc_hz) + e.m_epoch.tv_nsec / 1000;
    while (micros > 999999) {
        micros -= 1000000;
        ++seconds;
    }
    record.capture_time.tv_sec = seconds;
    record.capture_time.tv_usec = micros;
}

bool DpdkMbufFields::registerFields() {
    const rte_mbuf_dynfield tsc{"marrowfin_dynfield_rx_tsc", sizeof(std::uint64_t), alignof(std::uint64_t),
                                0};
    const rte_mbuf_dynfield frags{"marrowfin_dynfield_frag_count", sizeof(std::uint16_t),
                                  alignof(std::uint16_t), 0};
    const rte_mbuf_dynfield queue{"marrowfin_dynfield_rx_queue", sizeof(std::uint16_t),
                                  alignof(std::uint16_t), 0};
    tsc_offset = rte_mbuf_dynfield_register(&tsc);
    frag_count_offset = rte_mbuf_dynfield_register(&frags);
    rx_queue_offset = rte_mbuf_dynfield_register(&queue);
    // The pcap driver fills this one with the record's time.
    if (rte_mbuf_dyn_rx_timestamp_register(&rx_timestamp_offset, &rx_timestamp_flag) != 0)
        rx_timestamp_offset = -1;
    return tsc_offset >= 0 && frag_count_offset >= 0 && rx_queue_offset >= 0;
}

void DpdkNetworkCaptureStrategy::set_mbuf_ip_frag_count(rte_mbuf* mbuf, std::uint16_t count) {
    *RTE_MBUF_DYNFIELD(mbuf, DpdkMbufFields::frag_count_offset, std::uint16_t*) = count;
}

std::uint16_t DpdkNetworkCaptureStrategy::get_mbuf_ip_frag_count(const rte_mbuf* mbuf) {
    return *RTE_MBUF_DYNFIELD(mbuf, DpdkMbufFields::frag_count_offset, const std::uint16_t*);
}

void DpdkNetworkCaptureStrategy::set_mbuf_rx_queue(rte_mbuf* mbuf, std::uint16_t queue) {
    *RTE_MBUF_DYNFIELD(mbuf, DpdkMbufFields::rx_queue_offset, std::uint16_t*) = queue;
}

std::uint16_t DpdkNetworkCaptureStrategy::get_mbuf_rx_queue(const rte_mbuf* mbuf) {
    return *RTE_MBUF_DYNFIELD(mbuf, DpdkMbufFields::rx_queue_offset, const std::uint16_t*);
}

// ---------------------------------------------------------------- strategy

DpdkNetworkCaptureStrategy::DpdkNetworkCaptureStrategy(SnifferReactor& reactor)
    : NetworkCaptureStrategy(reactor), m_receivers(1) {
    for (unsigned port = 0; port < MAX_PORTS; ++port)
        for (unsigned queue = 0; queue < MAX_RX_QUEUES; ++queue)
            m_sources.push_back(
                std::make_unique<DpdkCaptureSource>(*this, static_cast<std::uint16_t>(queue)));
}

DpdkNetworkCaptureStrategy::~DpdkNetworkCaptureStrategy() {
    if (m_loop_launched.load()) {
        try {
            stopCaptures();
        } catch (...) {
        }
    }
}

std::string DpdkNetworkCaptureStrategy::coreMask(long processors) {
    if (processors > 63) return "ffffffffffffffff";
    if (processors < 1) processors = 1;
    char text[24];
    std::snprintf(text, sizeof text, "%llx", (1ULL << processors) - 1);
    return text;
}

unsigned DpdkNetworkCaptureStrategy::clientLimit(long processors, unsigned receivers) {
    const long limit = processors - 1 - static_cast<long>(receivers);
    return limit < 0 ? 1u : static_cast<unsigned>(limit);
}

std::uint32_t DpdkNetworkCaptureStrategy::adjustedRingSize(std::uint32_t maxPacketQueueSize) {
    for (unsigned k = 0; k <= 30; ++k)
        if ((std::uint32_t{1} << k) >= maxPacketQueueSize) return std::uint32_t{1} << k;
    return std::uint32_t{1} << 31;
}

void DpdkNetworkCaptureStrategy::init(xmlNode* parent) {
    LOG4CPLUS_DEBUG(m_logger, "Entering DpdkNetworkCaptureStrategy::init");
    NetworkCaptureStrategy::init(parent);
    try {
        init_dpdk(m_reactor.getProcessingThreadCount(), &m_reactor, parent);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Error: " << e.what());
        throw DpdkInitializationException();
    }
    LOG4CPLUS_DEBUG(m_logger, "Leaving DpdkNetworkCaptureStrategy::init");
}

void DpdkNetworkCaptureStrategy::init_dpdk(unsigned threads, SnifferReactor* reactor, xmlNode* node) {
    LOG4CPLUS_DEBUG(m_logger,
                    "Entering DpdkNetworkCaptureStrategy::init_dpdk, processing threads = " << threads);
    std::string driver;
    if (!ConfigManager::getConfigOption(UIO_DRIVER_MODULE_ELEMENT_NAME, driver,
                                        node != nullptr ? node->children : nullptr) ||
        driver.empty())
        driver = "uio_pci_generic";
    // The name becomes part of module and sysfs paths and of the restore script.
    if (!isValidDriverName(driver))
        throw std::runtime_error(
            "Invalid UioDriverModuleName: a kernel module name (letters, digits, \"_\" and \"-\") is "
            "expected");
    bool ran = false;
    std::call_once(dpdkstart::s_init_dpdk_flag, [&] {
        ran = true;
        do_init_dpdk(this, threads, reactor, driver, node);
    });
    if (!ran) {
        // The process started DPDK before: use what that start-up made.
        const auto& a = dpdkstart::s_area;
        m_port_info = a.port_info;
        m_mbuf_pool = a.pool;
        m_clients = a.clients;
        m_client_rx_buffers = a.rx_buffers;
        m_capture_interfaces = a.capture_interfaces;
        m_pcap_files = a.pcap_files;
        m_bits_per_second = a.bits_per_second;
        m_uio_driver_module_name = a.driver;
        m_reassemble_ip = a.reassemble_ip;
        m_capture_threads = a.capture_threads;
        m_huge_page_size = a.huge_page_size;
    }
    LOG4CPLUS_DEBUG(m_logger, "Leaving DpdkNetworkCaptureStrategy::init_dpdk");
}

void DpdkNetworkCaptureStrategy::do_init_dpdk(DpdkNetworkCaptureStrategy* self, unsigned threads,
                                              SnifferReactor* reactor, const std::string& driver,
                                              xmlNode* node) {
    LOG4CPLUS_DEBUG(self->m_logger, "Entering DpdkNetworkCaptureStrategy::do_init_dpdk");
    s_sniffer_reactor = reactor;
    self->m_uio_driver_module_name = driver;
    try {
        self->run_start_up(threads, node);
    } catch (...) {
        self->undo_start_up();
        throw;
    }
    auto& a = dpdkstart::s_area;
    a.port_info = self->m_port_info;
    a.pool = self->m_mbuf_pool;
    a.clients = self->m_clients;
    a.rx_buffers = self->m_client_rx_buffers;
    a.capture_interfaces = self->m_capture_interfaces;
    a.pcap_files = self->m_pcap_files;
    a.bits_per_second = self->m_bits_per_second;
    a.driver = self->m_uio_driver_module_name;
    a.reassemble_ip = self->m_reassemble_ip;
    a.capture_threads = self->m_capture_threads;
    a.huge_page_size = self->m_huge_page_size;
    LOG4CPLUS_DEBUG(self->m_logger, "Leaving DpdkNetworkCaptureStrategy::do_init_dpdk");
}

void DpdkNetworkCaptureStrategy::run_start_up(unsigned threads, xmlNode* node) {
    std::vector<std::string> extra;
    unsigned mbuf_count = 0;
    dpdkstart::readEnvironmentHooks(extra, mbuf_count);

    const std::string primary = dpdkstart::primaryConfigPath(extra);
    if (std::filesystem::exists(primary) && rte_eal_primary_proc_alive(primary.c_str()) != 0)
        throw std::runtime_error(
            "Another marrowfin instance is already running in dedicated mode; only one dedicated mode "
            "marrowfin process is supported.");

    setCaptureInterface(node != nullptr ? node->children : nullptr);
    if (!dpdkstart::hasArgument(extra, "--no-huge")) init_huge_page();
    // Modules are needed only for cards that are taken from the kernel.
    if (!pcapOnly() && !m_capture_interfaces.empty()) init_uio_driver();
    bind_dpdk_nics();

    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // lcore 0 starts DPDK, lcore 1 receives, clients run on lcores 2 and up.
    if (processors < 3)
        throw std::runtime_error("Dedicated capture needs at least 3 online processors; this machine has " +
                                 std::to_string(processors));
    const std::string mask = coreMask(processors);

    if (const char* home = std::getenv("HOME")) {
        std::error_code ec;
        if (!std::filesystem::is_directory(home, ec))
            throw std::runtime_error(std::string("Directory ") + home + " doesn't exist");
    }

    // EAL keeps pointers into its arguments: they live as long as the process.
    static std::vector<std::string> s_arguments;
    static std::vector<char*> s_argv;
    // DPDK 22.11 counts log levels from 1 (emergencies only).
    s_arguments = {"marrowfin", "-c", mask, "-n", "4", "--log-level", "1"};
    s_arguments.insert(s_arguments.end(), extra.begin(), extra.end());
    s_argv.clear();
    for (auto& a : s_arguments) s_argv.push_back(a.data());
    s_argv.push_back(nullptr);
    if (rte_eal_init(static_cast<int>(s_arguments.size()), s_argv.data()) < 0) {
        m_last_error_code = -5;
        throw std::runtime_error(std::string("DPDK: rte_eal_init failed: ") + rte_strerror(rte_errno));
    }

    if (!DpdkMbufFields::registerFields())
        throw std::runtime_error(std::string("DPDK: Cannot register mbuf fields: ") +
                                 rte_strerror(rte_errno));
    // The files are ports too: a replay needs no card.
    add_pcap_devices();
    if (rte_eth_dev_count_avail() == 0) {
        m_last_error_code = -6;
        throw std::runtime_error("DPDK: no ports found");
    }

    const unsigned receivers = reserve_receivers(processors);
    s_dpdk_rx_threads = static_cast<std::uint8_t>(receivers);
    const unsigned limit = clientLimit(processors, receivers);
    std::uint8_t clients = 0;
    if (limit < threads) {
        clients = static_cast<std::uint8_t>(limit);
        LOG4CPLUS_INFO(m_logger, "Processing thread count exceeds limit: " << limit);
    } else {
        clients = static_cast<std::uint8_t>(threads);
    }
    s_dpdk_num_clients = clients;
    LOG4CPLUS_DEBUG(m_logger, "Number of DPDK clients " << static_cast<unsigned>(clients));
    init_dpdk_data_with(mbuf_count);
}

unsigned DpdkNetworkCaptureStrategy::reserve_receivers(long processors) {
    const unsigned wanted = std::max(1u, m_capture_threads);
    // More loops than any port has queues would poll nothing.
    unsigned queues = 1;
    const unsigned ports = std::min<unsigned>(rte_eth_dev_count_avail(), MAX_PORTS);
    for (std::uint16_t d = 0; d < ports; ++d) {
        rte_eth_dev_info info{};
        if (rte_eth_dev_info_get(d, &info) == 0) queues = std::max<unsigned>(queues, info.max_rx_queues);
    }
    // Lcore 0 starts DPDK; at least one lcore is left for a client.
    const unsigned lcores = processors > 2 ? static_cast<unsigned>(processors - 2) : 1u;
    const unsigned receivers = std::min({wanted, queues, lcores, MAX_RX_QUEUES});
    if (receivers < wanted)
        LOG4CPLUS_INFO(m_logger, "Capture thread count exceeds limit: "
                                     << receivers << " (receive queues of a port: " << queues
                                     << ", free lcores: " << lcores << ")");
    return receivers;
}

void DpdkNetworkCaptureStrategy::undo_start_up() {
    const bool anything = !m_bound_cards.empty() || m_mounted_huge || m_huge_pages_before >= 0;
    unbind_dpdk_nics();
    // DPDK may hold pages of the mount until the process ends: detach it now.
    if (m_mounted_huge) {
        if (::umount2(systemPaths().hugeMount.c_str(), MNT_DETACH) != 0)
            LOG4CPLUS_ERROR(m_logger, "could not unmount " << systemPaths().hugeMount);
        m_mounted_huge = false;
    }
    if (m_created_huge_mount) {
        std::error_code ec;
        std::filesystem::remove(systemPaths().hugeMount, ec);
        m_created_huge_mount = false;
    }
    if (m_huge_pages_before >= 0) {
        set_nr_huge_pages(static_cast<unsigned>(m_huge_pages_before));
        m_huge_pages_before = -1;
    }
    if (anything)
        LOG4CPLUS_ERROR(m_logger, "DPDK start-up failed: the cards and huge pages it set up were restored");
}

void DpdkNetworkCaptureStrategy::setCaptureInterface(xmlNode* first) {
    LOG4CPLUS_DEBUG(m_logger, "Entering DpdkNetworkCaptureStrategy::setCaptureInterface");
    m_last_error_code = 0;
    m_capture_interfaces.clear();
    bool reassemble = true;
    unsigned threads = 1;
    for (xmlNode* node = first; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE ||
            CAPTURE_ELEMENT_NAME != reinterpret_cast<const char*>(node->name))
            continue;
        std::string text;
        if (ConfigManager::getConfigOption("ReassembleIP", text, node->children) && text == "false")
            reassemble = false;
        // The receive loops serve every port: the largest count asked for sets them.
        std::uint32_t asked = 1;
        if (readCaptureThreads(node->children, asked)) threads = std::max<unsigned>(threads, asked);
        std::string name;
        if (ConfigManager::getConfigOption("Interface", name, node->children) && !name.empty()) {
            LOG4CPLUS_DEBUG(m_logger, "Got capture interface " << name);
            if (ConfigManager::getConfigOption("Offline", text, node->children) && text == "true")
                m_pcap_files.insert(name);
            else
                m_capture_interfaces.insert(name);
            m_bits_per_second = 0;
            if (ConfigManager::getConfigOption(BITS_PER_SECOND_ELEMENT_NAME, text, node->children) &&
                !text.empty()) {
                std::size_t i = 0;
                bool negative = false;
                if (text[0] == '+' || text[0] == '-') {
                    negative = text[0] == '-';
                    i = 1;
                }
                const std::string digits = text.substr(i);
                if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
                    throw std::invalid_argument("BitsPerSecond: not a number: " + text);
                const std::uint64_t value = std::stoull(digits);
                m_bits_per_second = negative ? (~value + 1) : value;
            }
        } else {
            LOG4CPLUS_DEBUG(m_logger, "No interface name specified for marrowfincapture node");
        }
    }
    m_reassemble_ip = reassemble;
    m_capture_threads = threads;
    LOG4CPLUS_DEBUG(m_logger, "Leaving DpdkNetworkCaptureStrategy::setConfig");
}

bool DpdkNetworkCaptureStrategy::set_nr_huge_pages(unsigned count) {
    LOG4CPLUS_DEBUG(m_logger, "set_nr_huge_pages = " << count);
    const std::string path = systemPaths().procfs + "/sys/vm/nr_hugepages";
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) {
        LOG4CPLUS_ERROR(m_logger, "could not open " << path);
        return false;
    }
    out << count;
    out.close();
    if (!out) {
        LOG4CPLUS_ERROR(m_logger, "could not write " << path);
        return false;
    }
    return true;
}

void DpdkNetworkCaptureStrategy::init_huge_page() {
    const DpdkSystemPaths& paths = systemPaths();
    const std::string meminfo = paths.procfs + "/meminfo";
    std::ifstream in(meminfo);
    if (!in) throw std::runtime_error("Could not open " + meminfo);
    static const std::regex line_rx("^(\\S+):\\s+(\\d+).*$");
    int size = 0;
    int count = 0;
    std::string line;
    std::smatch match;
    auto number = [](const std::string& text, const char* what) {
        try {
            std::size_t used = 0;
            const long value = std::stol(text, &used);
            if (used != text.size() || value > INT32_MAX) throw std::out_of_range(text);
            return static_cast<int>(value);
        } catch (const std::exception&) {
            throw std::runtime_error(std::string(what) + text);
        }
    };
    while (std::getline(in, line)) {
        if (!std::regex_match(line, match, line_rx)) continue;
        if (match[1] == "Hugepagesize") size = number(match[2], "Invalid Hugepagesize value ");
        if (match[1] == "HugePages_Total") count = number(match[2], "Invalid HugePages_Total value ");
    }
    LOG4CPLUS_DEBUG(m_logger, "Retrieved huge page size = " << size << " count = " << count);
    unsigned wanted = 0;
    if (size == HUGE_PAGE_2M) {
        if (count < 1024) {
            wanted = 1024;
            LOG4CPLUS_DEBUG(m_logger, "Bumping up 2M huge page count to " << wanted);
        }
    } else if (size == HUGE_PAGE_1G) {
        if (count < 4) {
            wanted = 4;
            LOG4CPLUS_DEBUG(m_logger, "Bumping up 1G huge page count to " << wanted);
        }
    } else {
        LOG4CPLUS_ERROR(m_logger, "Unsupported Hugepage size " << size);
        throw std::runtime_error("Unsupported Hugepage size " + std::to_string(size));
    }
    if (wanted != 0) {
        if (!set_nr_huge_pages(wanted)) {
            const std::string text =
                "Could not set Hugepage size " + std::to_string(size) + " total " + std::to_string(wanted);
            LOG4CPLUS_ERROR(m_logger, text);
            throw std::runtime_error(text);
        }
        m_huge_pages_before = count;
    }
    m_huge_page_size = static_cast<HugePageSize>(size);

    std::error_code ec;
    if (!std::filesystem::is_directory(paths.hugeMount, ec)) {
        LOG4CPLUS_DEBUG(m_logger, "Creating huge page mount point");
        if (::mkdir(paths.hugeMount.c_str(), 0755) != 0)
            throw std::runtime_error("could not create mount point " + paths.hugeMount);
        m_created_huge_mount = true;
    }
    const std::string mounts = paths.procfs + "/mounts";
    std::ifstream mounts_in(mounts);
    if (!mounts_in) throw std::runtime_error("Could not open " + mounts);
    static const std::regex mount_rx("^(\\S+) (\\S+) (\\S+) .*$");
    while (std::getline(mounts_in, line))
        if (std::regex_match(line, match, mount_rx) && match[3] == "hugetlbfs") return;
    const char* option = size == HUGE_PAGE_2M ? "pagesize=2MB" : "pagesize=1GB";
    if (::mount("nodev", paths.hugeMount.c_str(), "hugetlbfs", MS_MGC_VAL, option) != 0)
        throw std::runtime_error("could not mount hugetlbfs on " + paths.hugeMount);
    m_mounted_huge = true;
    LOG4CPLUS_DEBUG(m_logger, "Leaving DpdkNetworkCaptureStrategy::init_huge_page");
}

void DpdkNetworkCaptureStrategy::add_pcap_devices() {
    unsigned k = 0;
    for (const std::string& path : m_pcap_files) {
        const std::string name = "net_pcap" + std::to_string(k++);
        const std::string arguments = "rx_pcap=" + path + ",tx_pcap=/dev/null";
        LOG4CPLUS_INFO(m_logger, "Adding pcap file - : " << path << "  " << name << " " << arguments);
        if (path.find(',') != std::string::npos ||
            rte_eal_hotplug_add("vdev", name.c_str(), arguments.c_str()) != 0) {
            LOG4CPLUS_ERROR(m_logger, "Failed adding pcap file - virtual device creation failed: " << path);
            continue;
        }
        std::uint16_t port = 0;
        if (rte_eth_dev_get_port_by_name(name.c_str(), &port) != 0 || port >= MAX_PORTS) {
            LOG4CPLUS_INFO(m_logger, "Failed adding pcap file - virtual device not found: " << path);
            continue;
        }
        m_pcap_ports[port] = path;
    }
}

void DpdkNetworkCaptureStrategy::init_dpdk_data_with(unsigned mbufCount) {
    const rte_memzone* zone = rte_memzone_reserve(PORT_INFO_NAME, sizeof(DpdkPortInfo), rte_socket_id(), 0);
    if (zone == nullptr) {
        m_last_error_code = -7;
        throw std::runtime_error("DPDK: Cannot reserve memory zone for port information");
    }
    std::memset(zone->addr, 0, sizeof(DpdkPortInfo));
    m_port_info = new (zone->addr) DpdkPortInfo();
    // The files added at start-up are the pcap ports, and so is any port of
    // the pcap driver given to the EAL (named by its device; a test's port of
    // several files, one per receive queue).
    for (const auto& [port, path] : m_pcap_ports) {
        m_port_info->is_pcap[port] = true;
        m_port_info->pcap_file[port] = dpdkstart::portText(path);
    }
    const unsigned ports = std::min<unsigned>(rte_eth_dev_count_avail(), MAX_PORTS);
    for (std::uint16_t port = 0; port < ports; ++port) {
        rte_eth_dev_info info{};
        if (rte_eth_dev_info_get(port, &info) != 0 || info.driver_name == nullptr ||
            std::strcmp(info.driver_name, "net_pcap") != 0)
            continue;
        if (!m_port_info->is_pcap[port]) {
            m_port_info->is_pcap[port] = true;
            m_port_info->pcap_file[port] = dpdkstart::portText(rte_dev_name(info.device));
        }
        std::vector<std::string> files = dpdkstart::rxPcapFiles(info);
        if (files.empty()) files.push_back(m_port_info->pcap_file[port]);
        bool frames = false;
        for (std::size_t q = 0; q < files.size() && q < MAX_RX_QUEUES; ++q) {
            m_port_info->queue_file[port][q] = dpdkstart::portText(files[q]);
            // A file without frames has nothing to replay: it counts as read.
            if (dpdkstart::pcapHasFrames(files[q]))
                frames = true;
            else
                m_port_info->queue_state[port][q] = 2;
        }
        if (!frames) m_port_info->pcap_state[port] = 2;
    }
    if (init_mbuf_pools(mbufCount) != 0) {
        m_last_error_code = -8;
        throw std::runtime_error(std::string("Cannot create needed mbuf pools: ") + rte_strerror(rte_errno));
    }
    init_shm_rings();
    try {
        std::call_once(dpdkstart::s_epoch_flag, CaptureEpoch::do_init);
    } catch (const std::exception&) {
        throw std::runtime_error("Couldn't get current time.");
    }
    // Each receive loop stages its bursts for every client.
    m_client_rx_buffers = static_cast<ClientRxBuffer*>(rte_zmalloc(
        "client rx buffers",
        sizeof(ClientRxBuffer) * std::max(1u, unsigned(s_dpdk_num_clients)) * s_dpdk_rx_threads, 0));
    if (m_client_rx_buffers == nullptr)
        throw std::runtime_error("Cannot allocate memory for client rx buffers");
}

int DpdkNetworkCaptureStrategy::init_mbuf_pools(unsigned mbufCount) {
    unsigned count = m_huge_page_size == HUGE_PAGE_1G ? 524287 : 262143;
    if (mbufCount != 0) count = mbufCount;
    const unsigned cache = std::min(dpdkstart::MBUF_CACHE_SIZE, count / 2);
    LOG4CPLUS_DEBUG(m_logger, "Creating mempool "
                                  << MBUF_POOL_NAME << " num_mbufs " << count << " MBUF_SIZE "
                                  << dpdkstart::MBUF_SIZE << " MBUF_CACHE_SIZE " << cache << " on socket id "
                                  << rte_socket_id()
                                  << (rte_eal_process_type() == RTE_PROC_PRIMARY ? " Primary" : " Secondary")
                                  << " Mempool ops " << rte_mbuf_best_mempool_ops());
    m_mbuf_pool = rte_mempool_create(MBUF_POOL_NAME, count, dpdkstart::MBUF_SIZE, cache,
                                     sizeof(rte_pktmbuf_pool_private), rte_pktmbuf_pool_init, nullptr,
                                     rte_pktmbuf_init, nullptr, static_cast<int>(rte_socket_id()), 0);
    if (m_mbuf_pool == nullptr) {
        LOG4CPLUS_ERROR(m_logger, "Failed creating mbuf pool " << rte_errno);
        return -1;
    }
    return 0;
}

int DpdkNetworkCaptureStrategy::init_shm_rings() {
    const std::uint32_t size = adjustedRingSize(m_reactor.getMaxPacketQueueSize());
    const unsigned clients = s_dpdk_num_clients;
    m_clients = static_cast<DpdkClient*>(
        rte_zmalloc("client details", sizeof(DpdkClient) * std::max(1u, clients), 0));
    if (m_clients == nullptr) throw std::runtime_error("Cannot allocate memory for client program details");
    // Several receive loops put their bursts on each ring; a flow comes
    // from one of them, so its order holds.
    const unsigned flags = s_dpdk_rx_threads > 1 ? RING_F_SC_DEQ : RING_F_SP_ENQ | RING_F_SC_DEQ;
    for (unsigned i = 0; i < clients; ++i) {
        char name[20];
        std::snprintf(name, sizeof name, CLIENT_RING_NAME_FORMAT, i);
        m_clients[i].rx_ring = rte_ring_create(name, size, static_cast<int>(rte_socket_id()), flags);
        if (m_clients[i].rx_ring == nullptr) {
            m_last_error_code = -9;
            throw std::runtime_error("DPDK: Cannot create rx ring queue for client " + std::to_string(i));
        }
    }
    return 0;
}

// ---------------------------------------------------------------- statistics

unsigned DpdkNetworkCaptureStrategy::portCount() const {
    return m_port_info == nullptr ? 0 : m_port_info->num_ports.load(std::memory_order_relaxed);
}

std::uint64_t DpdkNetworkCaptureStrategy::totalPackets(unsigned port) const {
    return m_port_info == nullptr || port >= MAX_PORTS ? 0 : m_port_info->total_packets[port].load();
}

std::uint64_t DpdkNetworkCaptureStrategy::capturedPackets(unsigned port) const {
    return m_port_info == nullptr || port >= MAX_PORTS ? 0 : m_port_info->captured_packets[port].load();
}

std::uint64_t DpdkNetworkCaptureStrategy::droppedPackets(unsigned port) const {
    return m_port_info == nullptr || port >= MAX_PORTS ? 0 : m_port_info->dropped_packets[port].load();
}

unsigned DpdkNetworkCaptureStrategy::queueCount(unsigned port) const {
    return m_port_info == nullptr || port >= MAX_PORTS ? 0 : m_port_info->rx_queues[port].load();
}

// The port's rate: the sum of its queues' measurements that are recent.
std::uint64_t DpdkNetworkCaptureStrategy::reportedBitsPerSecond(unsigned port, std::time_t now) const {
    if (m_port_info == nullptr || port >= MAX_PORTS) return 0;
    std::uint64_t bits = 0;
    for (const TrafficMeter& m : m_port_info->meter[port])
        if (m.updated_at.load(std::memory_order_relaxed) + m.valid_seconds.load(std::memory_order_relaxed) >=
            now)
            bits += m.rate_bytes.load(std::memory_order_relaxed) * 8;
    return bits;
}

void DpdkNetworkCaptureStrategy::updateStats(std::uint32_t portIndex, std::uint32_t length,
                                             const DSSL_Pkt& record, std::uint16_t queue) {
    TrafficMeter& m = m_port_info->meter[portIndex][queue];
    timeval clock{};
    if (m_port_info->is_pcap[portIndex])
        ::gettimeofday(&clock, nullptr);
    else
        clock = record.capture_time;
    if (m.window_start_sec.load(std::memory_order_relaxed) == 0) {
        m.window_start_sec.store(clock.tv_sec, std::memory_order_relaxed);
        m.window_start_usec.store(clock.tv_usec, std::memory_order_relaxed);
    }
    const std::uint64_t bytes = m.window_bytes.load(std::memory_order_relaxed) + length;
    m.window_bytes.store(bytes, std::memory_order_relaxed);
    std::int32_t dsec =
        static_cast<std::int32_t>(clock.tv_sec - m.window_start_sec.load(std::memory_order_relaxed));
    std::int32_t dusec =
        static_cast<std::int32_t>(clock.tv_usec - m.window_start_usec.load(std::memory_order_relaxed));
    if (dusec < 0) {
        dusec += 1000000;
        dsec -= 1;
    }
    const std::uint64_t elapsed =
        static_cast<std::uint64_t>(dsec < 0 ? -static_cast<std::int64_t>(dsec) : dsec) * 1000000 +
        static_cast<std::uint64_t>(dusec);
    if (elapsed > m.window_us.load(std::memory_order_relaxed)) {
        m.rate_bytes.store(bytes * 1000000 / elapsed, std::memory_order_relaxed);
        m.window_start_sec.store(clock.tv_sec, std::memory_order_relaxed);
        m.window_start_usec.store(clock.tv_usec, std::memory_order_relaxed);
        m.window_bytes.store(0, std::memory_order_relaxed);
        m.updated_at.store(std::time(nullptr), std::memory_order_relaxed);
    } else if (m_port_info->is_pcap[portIndex] && m_bits_per_second != 0 &&
               bytes * 8 * std::max<unsigned>(1, m_port_info->rx_queues[portIndex].load()) >=
                   m_bits_per_second) {
        // Replay faster than allowed (each queue has its share of the rate):
        // hold the loop for a tenth of a second.
        ::usleep(100000);
    }
}

void DpdkNetworkCaptureStrategy::emitStats(YajlGen& gen) const {
    gen.jsonEmit("lastErrorCode", static_cast<long long>(getLastErrorCode()));
    gen.jsonEmit("captures");
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    const std::time_t now = std::time(nullptr);
    for (unsigned i = 0; i < portCount(); ++i) {
        if (!m_port_info->enabled[i].load()) continue;
        const CaptureSource::Statistics stats = m_sources[i * MAX_RX_QUEUES]->statistics();
        YajlGen::validateStatus(yajl_gen_map_open(gen.get()));
        gen.jsonEmit("running");
        YajlGen::validateStatus(yajl_gen_bool(gen.get(), m_running.load() ? 1 : 0));
        gen.jsonEmit("interface", std::string(m_port_info->port_name[i]));
        gen.jsonEmit("capturedPackets", static_cast<long long>(capturedPackets(i)));
        gen.jsonEmit("totalPackets", static_cast<long long>(stats.received));
        gen.jsonEmit("droppedPackets", static_cast<long long>(stats.dropped));
        gen.jsonEmit("ifDroppedPackets", static_cast<long long>(stats.if_dropped));
        gen.jsonEmit("bitsPerSecond", static_cast<long long>(reportedBitsPerSecond(i, now)));
        YajlGen::validateStatus(yajl_gen_map_close(gen.get()));
    }
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
}

void DpdkNetworkCaptureStrategy::query(std::ostream& out) {
    const std::time_t now = std::time(nullptr);
    auto line = [&out](const std::string& name, const auto& value) {
        out << '<' << name << '>' << value << "</" << name << ">\n";
    };
    for (unsigned i = 0; i < portCount(); ++i) {
        if (!m_port_info->enabled[i].load()) continue;
        const CaptureSource::Statistics stats = m_sources[i * MAX_RX_QUEUES]->statistics();
        out << '<' << CAPTURE_ELEMENT_NAME << ">\n";
        line("Interface", m_port_info->port_name[i]);
        line(Reactor::RUNNING_ELEMENT_NAME, m_running.load() ? "true" : "false");
        line(TOTAL_PACKETS_ELEMENT_NAME, stats.received);
        line(CAPTURED_PACKETS_ELEMENT_NAME, capturedPackets(i));
        line(DROPPED_PACKETS_ELEMENT_NAME, stats.dropped);
        line(IF_DROPPED_PACKETS_ELEMENT_NAME, stats.if_dropped);
        line(BITS_PER_SECOND_ELEMENT_NAME, reportedBitsPerSecond(i, now));
        out << "</" << CAPTURE_ELEMENT_NAME << ">\n";
    }
}

}  // namespace ferrowind
