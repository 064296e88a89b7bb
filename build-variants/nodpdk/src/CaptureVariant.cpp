#include <sniffer/CaptureVariant.hpp>

namespace sniffer {

bool haveDpdk() { return false; }

}  // namespace sniffer
