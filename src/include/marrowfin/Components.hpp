// The components the controller drives, under the names it uses; each meets
// its concept (marrowfin/ComponentConcepts.hpp). A component that changes is
// replaced here, never in the controller.
#pragma once

#include <marrowfin/ComponentConcepts.hpp>

#include <marrowfin/senders/PacketSender.hpp>
#include <marrowfin/senders/StreamSender.hpp>
#include <marrowfin/senders/TarvikSender.hpp>
#include <marrowfin/senders/TarvikSenderHTTPEventCollector.hpp>
#include <marrowfin/senders/TarvikSenderModularInput.hpp>

#include <marrowfin/streams/StreamService.hpp>
#include <netflow/NetflowManager.hpp>
#include <qosmos/QosmosDpiManager.hpp>
#include <sniffer/SnifferReactor.hpp>

namespace ferrowind::capture::components {

using SnifferReactor = ferrowind::SnifferReactor;
using NetflowManager = ::NetflowManager;
using StreamService = ::StreamService;
using StreamSender = ferrowind::StreamSender;
using TarvikSender = ferrowind::TarvikSender;
using TarvikSenderHTTPEventCollector = ferrowind::TarvikSenderHTTPEventCollector;
using TarvikSenderModularInput = ferrowind::TarvikSenderModularInput;
using PacketSender = ferrowind::PacketSender;
using QosmosDpiManager = ::QosmosDpiManager;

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
