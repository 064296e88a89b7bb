// A vocabulary with one term of each data type, events built from text
// values, and a fixed ICU locale for the collation tests.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <string>
#include <vector>

namespace testsupport {

// Collation depends on the default locale: every test that collates calls this.
void useFixedIcuLocale();

// Terms "t.<type name>" for every data type (t.null, t.int8 ... t.object);
// the time terms carry formats "%Y-%m-%d %H:%M:%S", "%Y-%m-%d" and "%H:%M:%S",
// the char term has size 4; "t.event" (object) names the events.
ferrowind::Vocabulary makeRulesVocabulary();

// Adds one value of the term, written as text: numbers in decimal, times in
// the term's format, text as it is.
void addValue(ferrowind::Event& event, const ferrowind::Vocabulary::Term& term, const std::string& text);

// An event of the type "t.event" with the given values of one term.
ferrowind::EventPtr makeEvent(const ferrowind::Vocabulary& vocabulary, const std::string& term_id = "",
                              const std::vector<std::string>& values = {});

}  // namespace testsupport
