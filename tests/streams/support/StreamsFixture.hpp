// The shipped vocabulary (plus a few terms of the types it lacks), streams
// built from JSON text, and events built value by value.
#pragma once

#include <marrowfin/streams/RawEventStream.hpp>

#include <ferrowind/Event.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <memory>
#include <string>

namespace streamtest {

// etc/vocabularies as the program loads them, plus "test.int32", "test.double",
// "test.text" (string), "test.text-md5-hash" (string, the companion of
// test.text's MD5 digest) and "test.object".
const ferrowind::Vocabulary& vocabulary();

ferrowind::Vocabulary::TermRef ref(const std::string& term_id);

// A raw event stream configured from the JSON object.
std::shared_ptr<ferrowind::RawEventStream> makeRawStream(const std::string& json);
// parseConfig of a raw stream on the JSON; returns the exception message, or
// "" when the configuration was accepted.
std::string rawStreamError(const std::string& json);

// Builds one event of the type (default "flow.tcp-event").
class EventBuilder {
public:
    explicit EventBuilder(const std::string& type = "flow.tcp-event");
    EventBuilder& text(const std::string& term_id, const std::string& bytes);
    template <typename T>
    EventBuilder& value(const std::string& term_id, const T& v) {
        m_event->insert(ref(term_id), v);
        return *this;
    }
    const ferrowind::EventPtr& get() const { return m_event; }
    operator const ferrowind::EventPtr&() const { return m_event; }

private:
    ferrowind::EventPtr m_event;
};

boost::posix_time::ptime epochPlus(long long micros);

}  // namespace streamtest
