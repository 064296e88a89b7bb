// Flow terms against the shipped vocabulary.
#include "support/flow_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace ferrowind;
using flowtest::vocabulary;

namespace {

// Which kind of value the flow code stores under each term.
enum class Stored { U32, U64, S32, Time, Text, Blob, EventType };

const std::map<std::string, Stored>& storedKinds() {
    static const std::map<std::string, Stored> kinds = [] {
        std::map<std::string, Stored> k;
        for (const char* t : {"flow.c-port",
                              "flow.s-port",
                              "flow.vlan-id",
                              "flow.vlan-tags",
                              "flow.refused",
                              "flow.canceled",
                              "flow.ssl-time",
                              "flow.cs-packets",
                              "flow.sc-packets",
                              "flow.cs-data-packets",
                              "flow.sc-data-packets",
                              "flow.cs-ack-packets",
                              "flow.sc-ack-packets",
                              "flow.cs-duplicate-packets",
                              "flow.sc-duplicate-packets",
                              "flow.cp-rtt",
                              "flow.ps-rtt",
                              "flow.cp-rtt-packets",
                              "flow.ps-rtt-packets",
                              "flow.time-taken",
                              "flow.tcp-status",
                              "flow.ssl-client-cipher-suite-id",
                              "flow.ssl-client-compression-method",
                              "flow.ssl-cipher-suite-id",
                              "flow.ssl-compression-method",
                              "time.epoch-time",
                              "flow.cs-missing-packets",
                              "flow.sc-missing-packets",
                              "flow.initial-tcp-rtt",
                              "flow.vxlan-id"})
            k[t] = Stored::U32;
        for (const char* t :
             {"flow.cp-rtt-sum", "flow.ps-rtt-sum", "flow.cs-bytes", "flow.sc-bytes", "flow.bytes"})
            k[t] = Stored::U64;
        for (const char* t : {"flow.ssl-cert-public-key-bit-length", "flow.ssl-cert-self-signed"})
            k[t] = Stored::S32;
        for (const char* t :
             {"time.date", "time.time", "time.date-time", "time.clf-date", "time.iso8601", "time.end-time"})
            k[t] = Stored::Time;
        for (const char* t : {"flow.cs-content", "flow.sc-content"}) k[t] = Stored::Blob;
        for (const char* t : {"flow.tcp-event", "flow.udp-event"}) k[t] = Stored::EventType;
        // Everything else is text; the owners' timing terms are microsecond counts.
        for (const char* t : {"flow.cs-send-time", "flow.sc-reply-time", "flow.sc-send-time"})
            k[t] = Stored::U32;
        return k;
    }();
    return kinds;
}

bool typeFits(Stored kind, Vocabulary::DataType type) {
    switch (kind) {
        case Stored::U32:
            return type == Vocabulary::TYPE_UINT32;
        case Stored::U64:
            return type == Vocabulary::TYPE_UINT64;
        case Stored::S32:
            return type == Vocabulary::TYPE_INT32;
        case Stored::Time:
            return type == Vocabulary::TYPE_DATE_TIME || type == Vocabulary::TYPE_DATE ||
                   type == Vocabulary::TYPE_TIME;
        case Stored::Text:
            return Vocabulary::isTextType(type) && type != Vocabulary::TYPE_BLOB;
        case Stored::Blob:
            return type == Vocabulary::TYPE_BLOB;
        case Stored::EventType:
            return type == Vocabulary::TYPE_OBJECT;
    }
    return false;
}

}  // namespace

TEST(FlowTerms, ShippedVocabularyDefinesEveryTermWithTheStoredType) {
    std::set<std::string> names;
    for (unsigned i = 0; i < FlowTerms::TERM_COUNT; ++i) {
        const std::string name = FlowTerms::TERM_NAMES[i];
        names.insert(name);
        const Vocabulary::TermRef ref = vocabulary().findTerm(name);
        ASSERT_NE(Vocabulary::UNDEFINED_TERM_REF, ref) << name;
        const auto it = storedKinds().find(name);
        const Stored kind = it == storedKinds().end() ? Stored::Text : it->second;
        EXPECT_TRUE(typeFits(kind, vocabulary().getTerm(ref).type))
            << name << " is " << Vocabulary::getDataTypeAsString(vocabulary().getTerm(ref).type);
    }
    EXPECT_EQ(78u, names.size());

    FlowTerms terms;
    ASSERT_NO_THROW(terms.loadTerms(vocabulary()));
    EXPECT_EQ(vocabulary().findTerm("flow.c-ip"), terms.m_flow_c_ip);
    EXPECT_EQ(vocabulary().findTerm("flow.vlan-tags"), terms.m_flow_vlan_tags);
    EXPECT_EQ(vocabulary().findTerm("time.end-time"), terms.m_time_end_time);
    FlowTerms copy;
    copy.copyTerms(terms);
    EXPECT_EQ(terms.m_flow_vxlan_id, copy.m_flow_vxlan_id);
}

TEST(FlowTerms, MissingTermStopsTheLoadWithItsName) {
    // "flow.vxlan-id" is looked up last: every other reference is stored first.
    Vocabulary partial(vocabulary());
    partial.removeTerm("flow.vxlan-id");
    FlowTerms terms;
    try {
        terms.loadTerms(partial);
        FAIL() << "no exception";
    } catch (const FlowTerms::TermUndefinedException& e) {
        EXPECT_STREQ("Net flow term is not defined in the vocabulary: flow.vxlan-id", e.what());
    }
    EXPECT_EQ(partial.findTerm("flow.initial-tcp-rtt"), terms.m_flow_initial_tcp_rtt);
    EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, terms.m_flow_vxlan_id);

    Vocabulary no_ip(vocabulary());
    no_ip.removeTerm("flow.c-ip");
    FlowTerms first;
    EXPECT_THROW(first.loadTerms(no_ip), FlowTerms::TermUndefinedException);
    EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, first.m_flow_s_ip);
}
