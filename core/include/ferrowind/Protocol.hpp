// Parser of the reassembled data of one flow; one instance per flow, cloned
// from a configured prototype.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/Plugin.hpp>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <set>
#include <string>

namespace ferrowind {

class Protocol : public Plugin {
public:
    class UnknownTermException : public Exception {
    public:
        explicit UnknownTermException(const std::string& term_id)
            : Exception("Protocol configuration references an unknown term: ", term_id) {}
    };

    ~Protocol() override = default;

    void setConfig(const Vocabulary& vocabulary, xmlNode* config) override {
        Plugin::setConfig(vocabulary, config);
    }
    void updateVocabulary(const Vocabulary& vocabulary) override { Plugin::updateVocabulary(vocabulary); }

    // Back to the initial state.
    virtual void reset() = 0;
    // A new parser with the same configuration.
    virtual ProtocolPtr clone() const = 0;
    // The flow ends: appends the events still held. The flags are per-direction
    // state bits of the flow handler.
    virtual void close(EventContainer& events, bool client_state, bool server_state) = 0;
    // Parses the next chunk of one direction (`request`: client to server).
    // true: a message is finished; false: parse error (message in `ec`);
    // indeterminate: more data wanted. Null `data` reports a gap of `length` bytes.
    virtual boost::tribool readNext(bool request, const char* data, std::size_t length, void* packet,
                                    boost::posix_time::ptime first_time, boost::posix_time::ptime last_time,
                                    EventContainer& events, boost::system::error_code& ec) = 0;
    // Every captured packet of the flow (a DSSL_Pkt), with or without data and
    // before its data reaches readNext: for counts of what is on the wire.
    virtual void countPacket(bool /*request*/, const void* /*packet*/) {}
    virtual void setHeader(bool /*request*/, const std::string& /*name*/, const std::string& /*value*/) {}
    virtual void finishHeaderParsing(bool /*request*/, boost::system::error_code& /*ec*/) {}
    // In the parse-error state: whether parsing may resume with this chunk.
    virtual bool checkRecoveryPacket(bool /*request*/, const char* /*data*/, std::size_t /*length*/) {
        return false;
    }
    // The terms the configured streams use.
    virtual void setEventTerms(const Vocabulary& /*vocabulary*/,
                               const std::set<Vocabulary::TermRef>& /*terms*/) {}
    virtual const char* protocolName() const = 0;
    virtual bool setProcessorNum(unsigned /*number*/) { return true; }
    virtual void setMaxFieldSize(unsigned& /*size*/) {}
    virtual void setProcessorCount(unsigned /*count*/) {}
    virtual unsigned getMaxFieldSize() { return 0; }
    virtual unsigned getEventAttributeCount() const { return 0; }
    virtual std::string getProtocolStack() const { return std::string(); }

    // The reference of a term id ("urn:vocab:" form accepted); throws
    // UnknownTermException with the id as given when it is not defined.
    static Vocabulary::TermRef findTerm(const Vocabulary& vocabulary, const std::string& term_id);

protected:
    Protocol() : m_allocator_factory_ptr(&EventFactory::EventAllocatorFactory::getInstance()) {}

    EventFactory::EventAllocatorFactory* m_allocator_factory_ptr;
};

}  // namespace ferrowind
