// The protocol plugins of "protocols.xml"; callers get clones by id.
#pragma once

#include <ferrowind/PluginConfig.hpp>
#include <ferrowind/Protocol.hpp>

#include <string>

namespace ferrowind {

class ProtocolFactory : public PluginConfig<Protocol> {
public:
    class ProtocolNotFoundException : public Exception {
    public:
        explicit ProtocolNotFoundException(const std::string& protocol_id)
            : Exception("No protocol found for identifier: ", protocol_id) {}
    };

    static const std::string DEFAULT_CONFIG_FILE;    // "protocols.xml"
    static const std::string PROTOCOL_ELEMENT_NAME;  // "Protocol"

    explicit ProtocolFactory(const VocabularyManager& vocab_mgr);

    // A clone of the loaded protocol (never the loaded instance itself).
    ProtocolPtr getProtocol(const std::string& protocol_id) const;
    void setProtocolConfig(const std::string& protocol_id, xmlNode* config);
    void removeProtocol(const std::string& protocol_id);
    std::string addProtocol(xmlNode* config) { return addPlugin(config); }

protected:
    void addPluginNoLock(const std::string& plugin_id, const std::string& plugin_type,
                         xmlNode* config) override;
};

}  // namespace ferrowind
