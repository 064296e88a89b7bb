#include <qosmos/L3Plugin.hpp>

#include <log4cplus/loggingmacros.h>

#include <cstdio>
#include <cstring>

namespace l3 {

std::string termName(const std::shared_ptr<const ferrowind::Vocabulary>& vocabulary,
                     ferrowind::Vocabulary::TermRef ref) {
    if (vocabulary && ref != ferrowind::Vocabulary::UNDEFINED_TERM_REF &&
        ref <= vocabulary->getLastTermRef()) {
        const std::string& id = vocabulary->getTerm(ref).id;
        if (!id.empty()) return id;
    }
    return "unknown";
}

void formatIpv4(const unsigned char* b, char (&out)[16]) {
    std::memset(out, 0, sizeof(out));
    std::snprintf(out, sizeof(out), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void formatMac(const unsigned char* b, char (&out)[18]) {
    std::memset(out, 0, sizeof(out));
    std::snprintf(out, sizeof(out), "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

MessagePlugin::MessagePlugin(const log4cplus::Logger& logger) : m_logger(&logger) {}

void MessagePlugin::configureBase(const ferrowind::Vocabulary& vocabulary, xmlNode* config) {
    ferrowind::Protocol::setConfig(vocabulary, config);
    m_flow_terms.loadTerms(vocabulary);
    m_vocabulary = ferrowind::shareVocabulary(vocabulary);
    m_vocabulary_leases = std::make_unique<ferrowind::ThreadLeases<ferrowind::Vocabulary>>(m_vocabulary);
}

void MessagePlugin::copyBase(const MessagePlugin& from) {
    copyPluginMembers(from);
    m_vocabulary = ferrowind::takeLease(from.m_vocabulary_leases, from.m_vocabulary);
    m_flow_terms.copyTerms(from.m_flow_terms);
    m_max_field_size = from.m_max_field_size;
}

void MessagePlugin::reset() {
    m_metrics.m_valid = false;
    m_metrics.m_new_flow = false;
}

void MessagePlugin::close(ferrowind::EventContainer&, bool, bool) {}

unsigned MessagePlugin::getEventAttributeCount() const {
    // Asked per packet: the macros copy a const logger, counting on a line
    // that every processing thread writes; named non-const it is read in place.
    auto& logger = const_cast<log4cplus::Logger&>(*m_logger);
    LOG4CPLUS_DEBUG(logger, "m_attribute_count  =" << m_attribute_count);
    return m_attribute_count;
}

void MessagePlugin::startMetrics(const boost::posix_time::ptime& flow_time) {
    if (!m_metrics.m_valid) m_metrics.reset(flow_time);
}

void MessagePlugin::restartMetrics(const boost::posix_time::ptime& flow_time) {
    m_metrics.m_valid = false;
    m_metrics.m_new_flow = false;
    m_metrics.reset(flow_time);
}

void MessagePlugin::rethrowTermError(const ferrowind::Event::ExceptionWithTermRef& e) const {
    LOG4CPLUS_ERROR(*m_logger, "term_id: " << termName(m_vocabulary, e.getTermRef()) << " - " << e.what()
                                           << " - rethrowing");
    throw e;
}

}  // namespace l3
