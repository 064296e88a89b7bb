#include <ferrowind/CodecFactory.hpp>
#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Plugin.hpp>
#include <ferrowind/ProtocolFactory.hpp>

namespace ferrowind {

const std::string Plugin::NAME_ELEMENT_NAME = "Name";
const std::string Plugin::COMMENT_ELEMENT_NAME = "Comment";

void Plugin::setConfig(const Vocabulary& /*vocabulary*/, xmlNode* config) {
    ConfigManager::getConfigOption(NAME_ELEMENT_NAME, m_plugin_name, config);
    ConfigManager::getConfigOption(COMMENT_ELEMENT_NAME, m_comment, config);
}

void Plugin::updateVocabulary(const Vocabulary& /*vocabulary*/) {}

bool Plugin::getCodecPlugin(CodecPtr& codec_out, const std::string& codec_id) const {
    if (m_codec_factory_ptr == nullptr) return false;
    codec_out = m_codec_factory_ptr->getCodec(codec_id);
    return codec_out != nullptr;
}

bool Plugin::getProtocolPlugin(ProtocolPtr& protocol_out, const std::string& protocol_id) const {
    if (m_protocol_factory_ptr == nullptr) return false;
    protocol_out = m_protocol_factory_ptr->getProtocol(protocol_id);
    return protocol_out != nullptr;
}

bool Plugin::hasCodecPlugin(const std::string& codec_id) const {
    return m_codec_factory_ptr != nullptr && m_codec_factory_ptr->hasPlugin(codec_id);
}

bool Plugin::hasProtocolPlugin(const std::string& protocol_id) const {
    return m_protocol_factory_ptr != nullptr && m_protocol_factory_ptr->hasPlugin(protocol_id);
}

}  // namespace ferrowind
