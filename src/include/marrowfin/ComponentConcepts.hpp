// What the controller needs of each component it drives, one concept per
// component. marrowfin/Components.hpp checks the type it maps against these, so
// a component that replaces another is held to the same calls.
#pragma once

#include <marrowfin/CaptureRunMode.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Event.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/Reactor.hpp>
#include <ferrowind/Service.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <dozi/scheduler.hpp>

#include <libxml/tree.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <ostream>
#include <string>

namespace ferrowind::capture::components {

// The capture reactor: created by plugin name, driven as a Reactor, plus the
// capture mode, scripts directory and interface list.
template <class T>
concept CaptureReactorComponent = std::derived_from<T, Reactor> &&
    requires(T& reactor, xmlNode* config, const std::string& dir, std::ostream& out) {
    { T::DPDK_CAPTURE_MODE } -> std::convertible_to<int>;
    reactor.setScriptsDirectory(dir);
    reactor.setMode(config);
    reactor.getInterfaceList(out, T::DPDK_CAPTURE_MODE);
};

// The NetFlow, IPFIX and sFlow collector: only its Reactor side is used.
template <class T>
concept CollectorComponent = std::derived_from<T, Reactor>;

// The stream service: only its Service side is used.
template <class T>
concept StreamServiceComponent = std::derived_from<T, Service>;

// A sender as the controller's sender set keeps it: created per stream
// server, configured, pinged on the timer, offered every event.
template <class T>
concept StreamSenderComponent = std::derived_from<typename T::FatalException, std::exception> &&
    std::constructible_from<T, CaptureRunMode, bool, const std::string&, unsigned int, bool> &&
    requires(T& sender, const T& constSender, const ConfigManager& manager, dozi::scheduler& scheduler,
             const Vocabulary& vocabulary, xmlNode* config, const EventPtr& event,
             const boost::posix_time::ptime& now) {
    { T::DEFAULT_PING_INTERVAL } -> std::convertible_to<std::uint32_t>;
    { constSender.getId() } -> std::convertible_to<std::string>;
    sender.setConfigManager(manager);
    sender.setScheduler(scheduler);
    sender.setConfig(vocabulary, config);
    sender.setPcapReplay(true);
    sender.clearDateLastUpdated();
    sender.updateConfigSource();
    { sender.ping() } -> std::convertible_to<bool>;
    sender.abandonRequests(true);
    sender.start();
    sender.stop();
    { constSender.isRunning() } -> std::convertible_to<bool>;
    { constSender.isEnabled() } -> std::convertible_to<bool>;
    sender.process(event);
    sender.checkCacheTimeouts(now);
    sender.sendEndOfRunStatistics(now);
    { sender.flushStreams() } -> std::convertible_to<std::size_t>;
    { constSender.getFailoverBacklog().bytes } -> std::convertible_to<std::uint64_t>;
    { constSender.getFailoverBacklog().requestsSent } -> std::convertible_to<std::uint64_t>;
    sender.scheduleRecovery();
    sender.setForwardingKey(std::string());
    sender.setRequestSenderOptions(config);
};

// The common base of the indexer senders: its configuration error ends the
// program with its own exit code.
template <class T, class Sender>
concept IndexerSenderComponent =
    std::derived_from<T, Sender> && std::derived_from<typename T::InputConfigException, ferrowind::Exception>;

// The independent agent's sender to the indexers, kept as a `Sender`.
template <class T, class Sender>
concept EventCollectorSenderComponent =
    std::derived_from<T, Sender> && std::constructible_from<T, CaptureRunMode, bool>;

// The input module's sender, configured from standard input.
template <class T, class Sender>
concept ModularInputSenderComponent = std::derived_from<T, Sender> &&
    std::constructible_from<T, CaptureRunMode, bool> &&
    requires(T& sender, const std::string& text, std::map<std::string, std::string>& params) {
    sender.parseModularInputConfig(text, params);
    sender.setFileInput(true);
};

// The packet and extracted-file writers: process-wide, started and ended once.
template <class T>
concept PacketSenderComponent = requires(unsigned int threads, const std::string& text,
                                         std::uint32_t queueSize) {
    T::init(threads, text, text, queueSize);
    T::shutdown();
    { T::pending() } -> std::convertible_to<std::size_t>;
};

// The DPI engine's owner: ended once at exit.
template <class T>
concept DpiManagerComponent = requires {
    T::destroy();
};

}  // namespace ferrowind::capture::components
