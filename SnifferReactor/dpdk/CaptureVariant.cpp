#include <sniffer/CaptureVariant.hpp>
#include <sniffer/DpdkNetworkCapture.hpp>

namespace sniffer {

// Every program asks haveDpdk(), so this unit, and with it the registration
// below, is always linked.
bool haveDpdk() { return true; }

namespace {
const bool dpdkCaptureRegistered = [] {
    ferrowind::registerDpdkCapture();
    return true;
}();
}  // namespace

}  // namespace sniffer
