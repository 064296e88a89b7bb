#include <ferrowind/Codec.hpp>
#include <ferrowind/ConfigManager.hpp>

namespace ferrowind {

const std::string Codec::EVENT_ELEMENT_NAME = "EventType";
const std::string Codec::DEFAULT_CONTENT_TYPE = "application/octet-stream";

void Codec::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    Plugin::setConfig(vocabulary, config);
    m_vocab_ptr = std::make_shared<const Vocabulary>(vocabulary);

    std::string text;
    if (!ConfigManager::getConfigOption(EVENT_ELEMENT_NAME, text, config)) {
        m_event_type = Vocabulary::UNDEFINED_TERM_REF;
        return;
    }
    m_event_type = vocabulary.findTerm(text);
    if (m_event_type == Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(text);
    if (vocabulary.getTerm(m_event_type).type != Vocabulary::TYPE_OBJECT) throw NotAnObjectException(text);
}

void Codec::updateVocabulary(const Vocabulary& vocabulary) {
    Plugin::updateVocabulary(vocabulary);
    m_vocab_ptr = std::make_shared<const Vocabulary>(vocabulary);
}

}  // namespace ferrowind
