// The codec plugins of "codecs.xml"; callers get clones by id.
#pragma once

#include <ferrowind/Codec.hpp>
#include <ferrowind/PluginConfig.hpp>

#include <string>

namespace ferrowind {

class CodecFactory : public PluginConfig<Codec> {
public:
    class CodecNotFoundException : public Exception {
    public:
        explicit CodecNotFoundException(const std::string& codec_id)
            : Exception("No codecs found for identifier: ", codec_id) {}
    };

    static const std::string DEFAULT_CONFIG_FILE;     // "codecs.xml"
    static const std::string CODEC_ELEMENT_NAME;      // "Codec"
    static const std::string CODECS_PERMISSION_TYPE;  // "Codecs"

    explicit CodecFactory(const VocabularyManager& vocab_mgr);

    std::string getPermissionType() const override { return CODECS_PERMISSION_TYPE; }

    // A clone of the loaded codec (never the loaded instance itself).
    CodecPtr getCodec(const std::string& codec_id) const;
    void setCodecConfig(const std::string& codec_id, xmlNode* config);
    void removeCodec(const std::string& codec_id);
    std::string addCodec(xmlNode* config) { return addPlugin(config); }

protected:
    void addPluginNoLock(const std::string& plugin_id, const std::string& plugin_type,
                         xmlNode* config) override;
};

}  // namespace ferrowind
