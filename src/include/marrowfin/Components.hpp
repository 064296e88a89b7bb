// The components the controller drives, under the names it uses. Stand-ins
// (marrowfin/placeholders/) fill the places of those not built yet; a real
// component replaces its stand-in here, never in the controller.
#pragma once

#include <marrowfin/placeholders/Placeholders.hpp>

namespace ferrowind::capture::components {

using SnifferReactor = placeholders::SnifferReactor;
using StreamSender = placeholders::StreamSender;
using TarvikSender = placeholders::TarvikSender;
using TarvikSenderHTTPEventCollector = placeholders::TarvikSenderHTTPEventCollector;
using TarvikSenderModularInput = placeholders::TarvikSenderModularInput;
using PacketSender = placeholders::PacketSender;
using QosmosDpiManager = placeholders::QosmosDpiManager;

}  // namespace ferrowind::capture::components
