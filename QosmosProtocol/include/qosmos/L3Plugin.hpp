// What the layer-3 message plugins (ARP, ICMP, IGMP) share: the flow metrics
// of the flow, the flow terms, the vocabulary copy that names a term in an
// error, and the process-wide switch that the streams' terms set.
#pragma once

#include <ferrowind/FlowMetrics.hpp>
#include <ferrowind/FlowTerms.hpp>
#include <ferrowind/Protocol.hpp>
#include <ferrowind/ThreadLeases.hpp>

#include <log4cplus/logger.h>

#include <cstdint>
#include <memory>
#include <string>

namespace l3 {

// The term id of a reference, "unknown" when the vocabulary does not hold it.
std::string termName(const std::shared_ptr<const ferrowind::Vocabulary>& vocabulary,
                     ferrowind::Vocabulary::TermRef ref);
// "a.b.c.d" of four bytes.
void formatIpv4(const unsigned char* bytes, char (&out)[16]);
// Upper-case "AA:BB:CC:DD:EE:FF" of six bytes.
void formatMac(const unsigned char* bytes, char (&out)[18]);

// The per-flow state of a message plugin.
class MessagePlugin : public ferrowind::Protocol {
public:
    void reset() override;
    void close(ferrowind::EventContainer& events, bool, bool) override;
    void setMaxFieldSize(unsigned& size) override { m_max_field_size = size; }
    unsigned getMaxFieldSize() override { return m_max_field_size; }
    unsigned getEventAttributeCount() const override;

protected:
    // Each plugin looks its logger up once per process: flows clone plugins often.
    explicit MessagePlugin(const log4cplus::Logger& logger);
    void configureBase(const ferrowind::Vocabulary& vocabulary, xmlNode* config);
    void copyBase(const MessagePlugin& from);
    void startMetrics(const boost::posix_time::ptime& flow_time);
    void restartMetrics(const boost::posix_time::ptime& flow_time);
    // Logs the failure to add a value and rethrows it.
    [[noreturn]] void rethrowTermError(const ferrowind::Event::ExceptionWithTermRef& e) const;

    unsigned m_max_field_size = 10240;
    const log4cplus::Logger* m_logger;  // the plugin's own, which outlives it
    std::shared_ptr<const ferrowind::Vocabulary> m_vocabulary;
    // A configured plugin's: its flows' copies hold leases of the vocabulary.
    std::unique_ptr<ferrowind::ThreadLeases<ferrowind::Vocabulary>> m_vocabulary_leases;
    ferrowind::AppFlowMetrics m_metrics;
    ferrowind::SharedFlowTerms m_flow_terms;
    std::uint32_t m_attribute_count = 0;
    ferrowind::EventFactory m_event_factory;
};

}  // namespace l3
