// The stream kinds a configuration may name, one line per kind.
#include <marrowfin/streams/BinaryStream.hpp>
#include <marrowfin/streams/PacketStream.hpp>
#include <marrowfin/streams/RawEventStream.hpp>
#include <marrowfin/streams/StreamFactory.hpp>

namespace ferrowind {

void registerBuiltinStreamKinds(StreamFactory& factory) {
    factory.registerKind("event",
                         [](const StreamFactory::Options&) { return std::make_shared<RawEventStream>(); });
    factory.registerKind(StreamFactory::PACKET_STREAM_KIND,
                         [](const StreamFactory::Options&) { return std::make_shared<PacketStream>(); });
    factory.registerKind("binary",
                         [](const StreamFactory::Options&) { return std::make_shared<BinaryStream>(); });
}

}  // namespace ferrowind
