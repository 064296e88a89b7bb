#include <sniffer/CaptureVariant.hpp>
#include <sniffer/NetworkCaptureStrategy.hpp>
#include <sniffer/PacketProcessor.hpp>

namespace sniffer {

bool haveDpdk() { return false; }

// Dedicated capture reaches these only when handing the process over to the
// DPDK program failed: the mode is refused with its own exception.
void registerNoDpdkFactories() {
    ferrowind::NetworkCaptureStrategy::registerFactory(
        CAPTURE_MODE_DPDK,
        [](ferrowind::SnifferReactor&) -> std::unique_ptr<ferrowind::NetworkCaptureStrategy> {
            throw ferrowind::NetworkCaptureStrategy::DpdkNotSupportedException();
        });
    ferrowind::PacketProcessorStrategy::registerFactory(
        CAPTURE_MODE_DPDK,
        [](ferrowind::SnifferReactor&) -> std::unique_ptr<ferrowind::PacketProcessorStrategy> {
            throw ferrowind::PacketProcessorStrategy::DpdkNotSupportedException();
        });
}

namespace {
// This file is linked whenever haveDpdk() is, so the registration runs in marrowfin.
const bool nodpdk_factories_registered = (registerNoDpdkFactories(), true);
}  // namespace

}  // namespace sniffer
