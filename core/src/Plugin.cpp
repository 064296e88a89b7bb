#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Plugin.hpp>

namespace ferrowind {

const std::string Plugin::NAME_ELEMENT_NAME = "Name";
const std::string Plugin::COMMENT_ELEMENT_NAME = "Comment";

void Plugin::setConfig(const Vocabulary& /*vocabulary*/, xmlNode* config) {
    ConfigManager::getConfigOption(NAME_ELEMENT_NAME, m_plugin_name, config);
    ConfigManager::getConfigOption(COMMENT_ELEMENT_NAME, m_comment, config);
}

void Plugin::updateVocabulary(const Vocabulary& /*vocabulary*/) {}

bool Plugin::getCodecPlugin(CodecPtr& /*codec_out*/, const std::string& /*codec_id*/) const { return false; }
bool Plugin::getProtocolPlugin(ProtocolPtr& /*protocol_out*/, const std::string& /*protocol_id*/) const {
    return false;
}
bool Plugin::hasCodecPlugin(const std::string& /*codec_id*/) const { return false; }
bool Plugin::hasProtocolPlugin(const std::string& /*protocol_id*/) const { return false; }

}  // namespace ferrowind
