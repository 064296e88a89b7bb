// The component concepts refuse a type that lacks one of the calls the
// controller makes: each type below is a stand-in with one call taken away.
#include <marrowfin/Components.hpp>

namespace ferrowind::capture::components {
namespace {

// Hiding the base's call is what each stand-in is for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"

struct SenderWithoutPing : StreamSender {
    using StreamSender::StreamSender;
    bool ping(int) = delete;  // hides the one the controller calls
};
struct SenderWithoutFlush : StreamSender {
    using StreamSender::StreamSender;
    std::size_t flushStreams() = delete;
};
struct SenderWithoutFatal : StreamSender {
    using StreamSender::StreamSender;
    using FatalException = void;
};
struct ReactorWithoutMode : SnifferReactor {
    void setMode(int) = delete;  // hides the one the controller calls
};
struct InputSenderWithoutParse : TarvikSenderHTTPEventCollector {
    using TarvikSenderHTTPEventCollector::TarvikSenderHTTPEventCollector;
};
struct PacketSenderWithoutShutdown {
    static void init(unsigned int, const std::string&, const std::string&, std::uint32_t) {}
};
#pragma GCC diagnostic pop

static_assert(!StreamSenderComponent<SenderWithoutPing>);
static_assert(!StreamSenderComponent<SenderWithoutFlush>);
static_assert(!StreamSenderComponent<SenderWithoutFatal>);
static_assert(!CaptureReactorComponent<ReactorWithoutMode>);
static_assert(!CollectorComponent<StreamService>);
static_assert(!StreamServiceComponent<NetflowManager>);
static_assert(!ModularInputSenderComponent<InputSenderWithoutParse, TarvikSender>);
static_assert(EventCollectorSenderComponent<InputSenderWithoutParse, TarvikSender>);
static_assert(!EventCollectorSenderComponent<TarvikSenderModularInput, TarvikSenderHTTPEventCollector>);
static_assert(!PacketSenderComponent<PacketSenderWithoutShutdown>);
static_assert(!DpiManagerComponent<PacketSender>);

}  // namespace
}  // namespace ferrowind::capture::components
