// Base of every configurable component: created by type name, known by an
// identifier, configured from one XML element with the term vocabulary.
#pragma once

#include <ferrowind/Vocabulary.hpp>

#include <libxml/tree.h>
#include <boost/noncopyable.hpp>

#include <memory>
#include <string>

namespace ferrowind {

class ConfigManager;
class Codec;
class CodecFactory;
class Protocol;
class ProtocolFactory;

using CodecPtr = std::shared_ptr<Codec>;
using ProtocolPtr = std::shared_ptr<Protocol>;

class Plugin : private boost::noncopyable {
public:
    static const std::string NAME_ELEMENT_NAME;     // "Name"
    static const std::string COMMENT_ELEMENT_NAME;  // "Comment"

    virtual ~Plugin() = default;

    // Takes Name and Comment (each emptied when absent or empty).
    virtual void setConfig(const Vocabulary& vocabulary, xmlNode* config);
    virtual void updateVocabulary(const Vocabulary& vocabulary);

    void setId(const std::string& plugin_id) { m_plugin_id = plugin_id; }
    const std::string& getId() const { return m_plugin_id; }
    const std::string& getName() const { return m_plugin_name; }
    const std::string& getComment() const { return m_comment; }

    void setConfigManager(ConfigManager& config_mgr) { m_config_mgr_ptr = &config_mgr; }
    ConfigManager* getConfigManager() const { return m_config_mgr_ptr; }

    // Set by a plugin factory (or the reaction engine) that loads the plugin.
    void setCodecFactory(CodecFactory& factory) { m_codec_factory_ptr = &factory; }
    void setProtocolFactory(ProtocolFactory& factory) { m_protocol_factory_ptr = &factory; }

    // Clones of other plugins from the factory that loaded this one. Without
    // a factory (as everywhere in the agent, whose controller owns its
    // plugins) they answer false and leave the output untouched.
    bool getCodecPlugin(CodecPtr& codec_out, const std::string& codec_id) const;
    bool getProtocolPlugin(ProtocolPtr& protocol_out, const std::string& protocol_id) const;
    bool hasCodecPlugin(const std::string& codec_id) const;
    bool hasProtocolPlugin(const std::string& protocol_id) const;

protected:
    Plugin() = default;
    // What a clone takes over from its prototype: identity and configuration
    // manager (not the factories that loaded the prototype).
    void copyPluginMembers(const Plugin& from) {
        m_plugin_id = from.m_plugin_id;
        m_plugin_name = from.m_plugin_name;
        m_comment = from.m_comment;
        m_config_mgr_ptr = from.m_config_mgr_ptr;
    }

    std::string m_plugin_id;
    std::string m_plugin_name;
    std::string m_comment;
    ConfigManager* m_config_mgr_ptr = nullptr;
    CodecFactory* m_codec_factory_ptr = nullptr;
    ProtocolFactory* m_protocol_factory_ptr = nullptr;
};

// The framework components a hosting platform may hand to its services. This
// program hosts no reaction engine and never supplies one.
class PlatformConfig;

}  // namespace ferrowind
