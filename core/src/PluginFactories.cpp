#include <ferrowind/CodecFactory.hpp>
#include <ferrowind/ProtocolFactory.hpp>

namespace ferrowind {

const std::string ProtocolFactory::DEFAULT_CONFIG_FILE = "protocols.xml";
const std::string ProtocolFactory::PROTOCOL_ELEMENT_NAME = "Protocol";

ProtocolFactory::ProtocolFactory(const VocabularyManager& vocab_mgr)
    : PluginConfig<Protocol>(vocab_mgr, DEFAULT_CONFIG_FILE, PROTOCOL_ELEMENT_NAME) {
    setLogger(log4cplus::Logger::getInstance("stream.ProtocolFactory"));
}

void ProtocolFactory::addPluginNoLock(const std::string& plugin_id, const std::string& plugin_type,
                                      xmlNode* config) {
    loadPluginNoLock(plugin_id, plugin_type, config, [this](Protocol& p) { p.setProtocolFactory(*this); });
}

ProtocolPtr ProtocolFactory::getProtocol(const std::string& protocol_id) const {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    const Protocol* protocol = m_plugins.get(protocol_id);
    if (protocol == nullptr) throw ProtocolNotFoundException(protocol_id);
    return protocol->clone();
}

void ProtocolFactory::setProtocolConfig(const std::string& protocol_id, xmlNode* config) {
    try {
        setPluginConfig(protocol_id, config);
    } catch (const dozi::error::plugin_not_found&) {
        throw ProtocolNotFoundException(protocol_id);
    }
}

void ProtocolFactory::removeProtocol(const std::string& protocol_id) {
    try {
        removePlugin(protocol_id);
    } catch (const dozi::error::plugin_not_found&) {
        throw ProtocolNotFoundException(protocol_id);
    }
}

const std::string CodecFactory::DEFAULT_CONFIG_FILE = "codecs.xml";
const std::string CodecFactory::CODEC_ELEMENT_NAME = "Codec";
const std::string CodecFactory::CODECS_PERMISSION_TYPE = "Codecs";

CodecFactory::CodecFactory(const VocabularyManager& vocab_mgr)
    : PluginConfig<Codec>(vocab_mgr, DEFAULT_CONFIG_FILE, CODEC_ELEMENT_NAME) {
    setLogger(log4cplus::Logger::getInstance("stream.CodecFactory"));
}

void CodecFactory::addPluginNoLock(const std::string& plugin_id, const std::string& plugin_type,
                                   xmlNode* config) {
    loadPluginNoLock(plugin_id, plugin_type, config, [this](Codec& c) { c.setCodecFactory(*this); });
}

CodecPtr CodecFactory::getCodec(const std::string& codec_id) const {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    const Codec* codec = m_plugins.get(codec_id);
    if (codec == nullptr) throw CodecNotFoundException(codec_id);
    return codec->clone();
}

void CodecFactory::setCodecConfig(const std::string& codec_id, xmlNode* config) {
    try {
        setPluginConfig(codec_id, config);
    } catch (const dozi::error::plugin_not_found&) {
        throw CodecNotFoundException(codec_id);
    }
}

void CodecFactory::removeCodec(const std::string& codec_id) {
    try {
        removePlugin(codec_id);
    } catch (const dozi::error::plugin_not_found&) {
        throw CodecNotFoundException(codec_id);
    }
}

}  // namespace ferrowind
