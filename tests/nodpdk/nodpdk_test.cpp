// What marrowfin (built without DPDK) does with the capture modes.
#include "sniffer/support/set_mode.hpp"

#include <expect_throw.hpp>

#include <sniffer/CaptureVariant.hpp>
#include <sniffer/NetworkCaptureStrategy.hpp>
#include <sniffer/PacketProcessor.hpp>
#include <sniffer/PcapNetworkCapture.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace ferrowind;
using reactortest::setModeFrom;

namespace {

const char* const NO_DPDK = "This Marrowfin executable cannot run as Dedicated capture mode";

}  // namespace

TEST(NoDpdk, DedicatedCaptureIsRefusedAndLibpcapServesModeOne) {
    EXPECT_FALSE(sniffer::haveDpdk());
    registerPcapCaptureStrategies();

    SnifferReactor dedicated;
    EXPECT_THROW_MESSAGE(setModeFrom(dedicated, "<DedicatedCaptureMode>1</DedicatedCaptureMode>"),
                         NetworkCaptureStrategy::DpdkNotSupportedException, NO_DPDK);
    EXPECT_EQ(nullptr, dedicated.getCaptureStrategy());
    EXPECT_EQ(nullptr, dedicated.getProcessorStrategy());
    EXPECT_THROW_MESSAGE(
        PacketProcessorStrategy::CreatePacketProcessorStrategy(dedicated, sniffer::CAPTURE_MODE_DPDK),
        PacketProcessorStrategy::DpdkNotSupportedException, NO_DPDK);

    for (const char* text : {"0", ""}) {
        SnifferReactor pcap;
        setModeFrom(pcap, std::string("<DedicatedCaptureMode>") + text + "</DedicatedCaptureMode>");
        EXPECT_NE(nullptr, dynamic_cast<PcapNetworkCaptureStrategy*>(pcap.getCaptureStrategy())) << text;
        EXPECT_NE(nullptr, dynamic_cast<PcapPacketProcessorStrategy*>(pcap.getProcessorStrategy())) << text;
    }
    SnifferReactor other;
    EXPECT_EQ(nullptr, NetworkCaptureStrategy::CreateNetworkCaptureStrategy(other, sniffer::CaptureMode(7)));
    EXPECT_EQ(nullptr,
              PacketProcessorStrategy::CreatePacketProcessorStrategy(other, sniffer::CaptureMode(7)));
}
