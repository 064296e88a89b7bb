// Chooses and builds the stream kind of one entry of a configuration's stream
// list. The kinds are listed in one table (StreamKinds.cpp); a new kind is
// one more line there.
#pragma once

#include <marrowfin/streams/Stream.hpp>

#include <yajl/yajl_tree.h>

#include <functional>
#include <map>
#include <string>

namespace ferrowind {

class StreamFactory {
public:
    // What the sender knows that a kind may need when it is built.
    struct Options {
        bool agg_output_flag = false;
    };
    using Creator = std::function<StreamPtr(const Options&)>;

    // The kind name of packet streams, which "isPacketStream" selects
    // whatever the entry's "streamType".
    static const char* const PACKET_STREAM_KIND;  // "packet"

    // A factory that knows the built-in kinds.
    StreamFactory();

    // The kind of an entry: PACKET_STREAM_KIND when "isPacketStream" is true,
    // else its "streamType" (empty when missing or not a string).
    static std::string kindOf(yajl_val entry);

    // Adds or replaces a kind.
    void registerKind(const std::string& kind, Creator creator);
    bool knows(const std::string& kind) const { return m_creators.count(kind) != 0; }

    // A new, unconfigured stream of the kind; null for a kind not known.
    StreamPtr create(const std::string& kind, const Options& options) const;
    StreamPtr create(const std::string& kind) const { return create(kind, Options{}); }

private:
    std::map<std::string, Creator> m_creators;
};

// The table of built-in kinds, called by the StreamFactory constructor.
void registerBuiltinStreamKinds(StreamFactory& factory);

}  // namespace ferrowind
