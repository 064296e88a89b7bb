#include <ferrowind/Version.hpp>

#include <cstring>
#include <iostream>

#ifdef MARROWFIN_WITH_DPDK
namespace sniffer { const char* dpdkVersion(); }
#endif

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "marrowfin version " << ferrowind::MARROWFIN_VERSION << " build "
                  << ferrowind::MARROWFIN_BUILD << std::endl;
        return 0;
    }
#ifdef MARROWFIN_WITH_DPDK
    std::cerr << "DPDK " << sniffer::dpdkVersion() << std::endl;
#endif
    std::cerr << "usage: " << argv[0] << " --version" << std::endl;
    return 1;
}
