// The terms the streams take are process-wide marks (FlowTerms::setUsedTerms):
// a test that narrows them takes every term again when it ends, so that the
// tests after it build whole events.
#pragma once

#include <ferrowind/FlowTerms.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <set>

class EveryTermTakenAfter {
public:
    explicit EveryTermTakenAfter(const ferrowind::Vocabulary& vocabulary) : m_vocabulary(vocabulary) {
        for (ferrowind::Vocabulary::TermRef ref = 1; ref <= vocabulary.getLastTermRef(); ++ref)
            m_every.insert(ref);
    }
    ~EveryTermTakenAfter() { ferrowind::FlowTerms::setUsedTerms(m_vocabulary, m_every); }
    EveryTermTakenAfter(const EveryTermTakenAfter&) = delete;
    EveryTermTakenAfter& operator=(const EveryTermTakenAfter&) = delete;

    const std::set<ferrowind::Vocabulary::TermRef>& every() const { return m_every; }

private:
    const ferrowind::Vocabulary& m_vocabulary;
    std::set<ferrowind::Vocabulary::TermRef> m_every;
};
