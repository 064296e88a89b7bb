// The components the controller drives, under the names it uses. Stand-ins
// (marrowfin/standins/) fill the places of those not built yet; a real
// component replaces its stand-in here, never in the controller, and meets the
// same concept (marrowfin/ComponentConcepts.hpp).
#pragma once

#include <marrowfin/ComponentConcepts.hpp>
#include <marrowfin/standins/StandIns.hpp>

#include <marrowfin/senders/PacketSender.hpp>
#include <marrowfin/senders/StreamSender.hpp>
#include <marrowfin/streams/StreamService.hpp>
#include <netflow/NetflowManager.hpp>
#include <sniffer/SnifferReactor.hpp>

namespace ferrowind::capture::components {

using SnifferReactor = ferrowind::SnifferReactor;
using NetflowManager = ::NetflowManager;
using StreamService = ::StreamService;
using StreamSender = ferrowind::StreamSender;
using TarvikSender = standins::TarvikSender;
using TarvikSenderHTTPEventCollector = standins::TarvikSenderHTTPEventCollector;
using TarvikSenderModularInput = standins::TarvikSenderModularInput;
using PacketSender = ferrowind::PacketSender;
using QosmosDpiManager = standins::QosmosDpiManager;

static_assert(CaptureReactorComponent<SnifferReactor>);
static_assert(CollectorComponent<NetflowManager>);
static_assert(StreamServiceComponent<StreamService>);
static_assert(StreamSenderComponent<StreamSender>);
static_assert(IndexerSenderComponent<TarvikSender, StreamSender>);
static_assert(EventCollectorSenderComponent<TarvikSenderHTTPEventCollector, TarvikSender>);
static_assert(ModularInputSenderComponent<TarvikSenderModularInput, TarvikSender>);
static_assert(PacketSenderComponent<PacketSender>);
static_assert(DpiManagerComponent<QosmosDpiManager>);

}  // namespace ferrowind::capture::components
