#include <marrowfin/streams/StreamFactory.hpp>

namespace ferrowind {

const char* const StreamFactory::PACKET_STREAM_KIND = "packet";

StreamFactory::StreamFactory() { registerBuiltinStreamKinds(*this); }

std::string StreamFactory::kindOf(yajl_val entry) {
    const char* packet_path[] = {"isPacketStream", nullptr};
    if (YAJL_IS_TRUE(yajl_tree_get(entry, packet_path, yajl_t_any))) return PACKET_STREAM_KIND;
    const char* type_path[] = {"streamType", nullptr};
    const yajl_val type = yajl_tree_get(entry, type_path, yajl_t_string);
    const char* text = type ? YAJL_GET_STRING(type) : nullptr;
    return text ? std::string(text) : std::string();
}

void StreamFactory::registerKind(const std::string& kind, Creator creator) {
    m_creators[kind] = std::move(creator);
}

StreamPtr StreamFactory::create(const std::string& kind, const Options& options) const {
    const auto found = m_creators.find(kind);
    if (found == m_creators.end()) return nullptr;
    return found->second(options);
}

}  // namespace ferrowind
