#include <sniffer/CaptureVariant.hpp>

namespace sniffer {

bool haveDpdk() { return true; }

}  // namespace sniffer
