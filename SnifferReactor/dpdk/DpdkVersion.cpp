#include <rte_version.h>

namespace sniffer {

const char* dpdkVersion() { return rte_version(); }

}  // namespace sniffer
