// Serialiser and reader of events on a byte stream.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/Plugin.hpp>

#include <memory>
#include <streambuf>
#include <string>

namespace ferrowind {

class Codec : public Plugin {
public:
    class UnknownTermException : public Exception {
    public:
        explicit UnknownTermException(const std::string& text)
            : Exception("Codec configuration references an unknown event type: ", text) {}
    };
    class NotAnObjectException : public Exception {
    public:
        explicit NotAnObjectException(const std::string& text)
            : Exception("Codec configuration defines a non-object event type: ", text) {}
    };
    class InitException : public Exception {
    public:
        explicit InitException(const std::string& plugin_id)
            : Exception("Codec used before initialization: ", plugin_id) {}
    };

    static const std::string EVENT_ELEMENT_NAME;    // "EventType"
    static const std::string DEFAULT_CONTENT_TYPE;  // "application/octet-stream"

    ~Codec() override = default;

    // Name and Comment, a fresh copy of the vocabulary, then the EventType
    // (which must name an object term).
    void setConfig(const Vocabulary& vocabulary, xmlNode* config) override;
    // Takes a fresh copy of the vocabulary; the event type is not resolved again.
    void updateVocabulary(const Vocabulary& vocabulary) override;

    virtual CodecPtr clone() const = 0;
    // The next event of the stream buffer; false at the end or on bad input.
    virtual bool read(EventPtr& event) = 0;
    virtual bool write(const EventPtr& event) = 0;
    // Ends the current stream.
    virtual void finish() {}
    // The stream buffer to use (not owned).
    virtual void init(std::streambuf* buffer) { m_streambuf_ptr = buffer; }

    Vocabulary::TermRef getEventType() const { return m_event_type; }
    const std::string& getContentType() const { return m_content_type; }
    const std::shared_ptr<const Vocabulary>& getVocabulary() const { return m_vocab_ptr; }

    // The stream buffer; InitException without one.
    std::streambuf* rdbuf_safe() const {
        if (!m_streambuf_ptr) throw InitException(m_plugin_id);
        return m_streambuf_ptr;
    }

protected:
    Codec() : m_allocator_factory_ptr(&EventFactory::EventAllocatorFactory::getInstance()) {}

    EventFactory::EventAllocatorFactory* m_allocator_factory_ptr;
    std::shared_ptr<const Vocabulary> m_vocab_ptr;
    Vocabulary::TermRef m_event_type = Vocabulary::UNDEFINED_TERM_REF;
    std::string m_content_type = DEFAULT_CONTENT_TYPE;
    std::streambuf* m_streambuf_ptr = nullptr;
};

}  // namespace ferrowind
