#include "FlowWire.hpp"

#include <netflow/NetflowDecoder.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/YajlGen.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

using ferrowind::Event;
using ferrowind::EventContainer;
using ferrowind::EventPtr;
using ferrowind::Vocabulary;
using netflow_wire::be16;
using netflow_wire::be32;
using TermRef = Vocabulary::TermRef;

const std::string NetFlowDecoder::NETFLOW_IPADDRESS_TYPE = "ipaddress";
const std::string NetFlowDecoder::NETFLOW_MACADDRESS_TYPE = "macaddress";
NetFlowDecoder::NetFlowTemplateStore NetFlowDecoder::m_template_definitions;
std::atomic<std::uint32_t> NetFlowDecoder::m_netflow_template_expiry{3600};

namespace netflow_decoder_detail {

constexpr std::uint32_t kV5HeaderSize = 24;
constexpr std::uint32_t kV5RecordSize = 48;
constexpr std::uint16_t kVariableLength = 65535;
constexpr std::int64_t kNtpToUnixSeconds = 2208988800LL;
constexpr std::uint16_t kSystemInitTimeElement = 160;

std::string exportTimeText(std::uint32_t secs, std::uint32_t nsecs) {
    return boost::posix_time::to_simple_string(
        netflow_wire::fromEpochMicros(static_cast<std::int64_t>(secs) * 1000000 + nsecs / 1000));
}

// NTP time stamp (seconds since 1900 . binary fraction) to microseconds since 1970.
std::int64_t ntpToMicros(std::uint64_t ntp) {
    const std::int64_t secs = static_cast<std::int64_t>(ntp >> 32) - kNtpToUnixSeconds;
    const std::int64_t frac = static_cast<std::int64_t>(((ntp & 0xffffffffULL) * 1000000ULL) >> 32);
    return secs * 1000000 + frac;
}

// The length of the value at `pos`: the template's, or for a variable-length field the one
// written before the value (1 byte, or 255 and 2 bytes), with `pos` moved past it. False when
// the record ends first.
bool valueLength(std::uint16_t templateLength, const unsigned char* body, std::uint32_t length,
                 std::uint32_t& pos, std::uint32_t& n) {
    n = templateLength;
    if (templateLength == kVariableLength) {
        if (pos >= length) return false;
        if (body[pos] < 255) {
            n = body[pos];
            pos += 1;
        } else {
            if (length - pos < 3) return false;
            n = be16(body + pos + 1);
            pos += 3;
        }
    }
    return length - pos >= n;
}

// The time terms a record's time stamps are read from, in the order of
// NetFlowDecoder::RecordPlan::timeReads.
enum TimeRead : unsigned {
    startNs,
    startUs,
    startMs,
    startSec,
    endNs,
    endUs,
    endMs,
    endSec,
    obsNs,
    obsUs,
    obsMs,
    obsSec,
    startRel,
    endRel
};
static_assert(endRel + 1 == NetFlowDecoder::kTimeReads);

TermRef timeReadTerm(const NetFlowDecoder::Terms& t, unsigned read) {
    switch (read) {
        case startNs:
            return t.startNs;
        case startUs:
            return t.startUs;
        case startMs:
            return t.startMs;
        case startSec:
            return t.epoch;
        case endNs:
            return t.endNs;
        case endUs:
            return t.endUs;
        case endMs:
            return t.endMs;
        case endSec:
            return t.epochEnd;
        case obsNs:
            return t.obsNs;
        case obsUs:
            return t.obsUs;
        case obsMs:
            return t.obsMs;
        case obsSec:
            return t.obsSec;
        case startRel:
            return t.startRel;
        default:
            return t.endRel;
    }
}

// Start and end from a record's absolute times, through readers of a time
// term's first value as unsigned long and as unsigned int (0 when it has none
// or one of another kind). False when the record holds none.
template <typename Read64, typename Read32>
bool absoluteTimes(const NetFlowDecoder::Terms& t, Read64 read64, Read32 read32, std::int64_t& start,
                   std::int64_t& end) {
    // Terms the vocabulary lacks (reference 0) are not looked up.
    auto absolute = [&](unsigned ns, unsigned us, unsigned ms, unsigned s, std::int64_t& out) {
        if (std::uint64_t v = timeReadTerm(t, ns) ? read64(ns) : 0) {
            out = ntpToMicros(v);
            return true;
        }
        if (std::uint64_t v = timeReadTerm(t, us) ? read64(us) : 0) {
            out = ntpToMicros(v);
            return true;
        }
        // Milliseconds beyond any date a time can hold count as absent.
        if (std::uint64_t v = timeReadTerm(t, ms) ? read64(ms) : 0; v && v < 253402300800000ULL) {
            out = static_cast<std::int64_t>(v) * 1000;
            return true;
        }
        if (std::uint32_t v = timeReadTerm(t, s) ? read32(s) : 0) {
            out = static_cast<std::int64_t>(v) * 1000000;
            return true;
        }
        return false;
    };
    std::int64_t observed = 0;
    const bool haveStart = absolute(startNs, startUs, startMs, startSec, start);
    bool haveEnd = absolute(endNs, endUs, endMs, endSec, end);
    if (!haveEnd && absolute(obsNs, obsUs, obsMs, obsSec, observed)) {
        end = observed;
        haveEnd = true;
    }
    if (!haveStart && !haveEnd) return false;
    if (!haveStart) start = end;
    if (!haveEnd) end = start;
    return true;
}

}  // namespace netflow_decoder_detail

using namespace netflow_decoder_detail;

// ---------------------------------------------------------------- warnings

bool ExporterWarnings::due(const std::string& exporter, Reason reason, std::int64_t now,
                           std::uint64_t& left_out) {
    if (m_states.size() >= MAX_KEYS && m_states.find(exporter) == m_states.end()) m_states.clear();
    State& state = m_states[exporter][reason];
    if (now < state.next) {
        ++state.left_out;
        return false;
    }
    left_out = state.left_out;
    state.left_out = 0;
    state.next = now + INTERVAL_SECONDS;
    return true;
}

std::string NetFlowDecoder::leftOutText(std::uint64_t left_out) {
    return left_out == 0 ? std::string()
                         : " (" + std::to_string(left_out) + " more since the last such line)";
}

// ---------------------------------------------------------------- template store

std::size_t NetFlowDecoder::NetFlowTemplateStore::KeyHash::operator()(const Key& key) const {
    std::size_t h = std::hash<std::string>()(key.exporter);
    h ^= (static_cast<std::size_t>(key.domain) << 16 | key.templateId) + 0x9e3779b97f4a7c15ULL + (h << 6) +
         (h >> 2);
    return h;
}

bool NetFlowDecoder::NetFlowTemplateStore::find(const Key& key, TemplatePtr& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_templates.find(key);
    if (it == m_templates.end()) return false;
    out = it->second.tpl;
    return true;
}

std::size_t NetFlowDecoder::NetFlowTemplateStore::cost(const Key& key, const templateInfo& tpl) {
    // The entry with its key, order and exporter links, and the fields.
    constexpr std::size_t ENTRY_OVERHEAD = 192;
    return ENTRY_OVERHEAD + sizeof(templateInfo) + key.exporter.size() +
           tpl.fields.capacity() * sizeof(netFlowTemplateFieldInfo);
}

void NetFlowDecoder::NetFlowTemplateStore::eraseNoLock(std::unordered_map<Key, Entry, KeyHash>::iterator it) {
    const std::uint64_t seq = it->second.seq;
    const std::size_t bytes = it->second.bytes;
    const auto exp = m_by_exporter.find(it->first.exporter);
    if (exp != m_by_exporter.end()) {
        exp->second.seqs.erase(seq);
        exp->second.bytes -= bytes;
        if (exp->second.seqs.empty()) m_by_exporter.erase(exp);
    }
    m_bytes -= bytes;
    m_templates.erase(it);
    m_order.erase(seq);
}

void NetFlowDecoder::NetFlowTemplateStore::insert(const Key& key, TemplatePtr tpl) {
    const std::size_t bytes = cost(key, *tpl);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto old = m_templates.find(key);
    if (old != m_templates.end()) eraseNoLock(old);
    const std::uint64_t seq = ++m_seq;
    m_templates.emplace(key, Entry{std::move(tpl), seq, bytes});
    m_order.emplace(seq, key);
    auto& mine = m_by_exporter[key.exporter];
    mine.seqs.insert(seq);
    mine.bytes += bytes;
    m_bytes += bytes;
    // One exporter cannot take more than its share, nor all exporters more
    // than the total, in templates or in bytes; the newest always stays.
    while (mine.seqs.size() > 1 &&
           (mine.seqs.size() > m_max_per_exporter || mine.bytes > m_max_bytes_per_exporter)) {
        const Key victim = m_order.at(*mine.seqs.begin());
        eraseNoLock(m_templates.find(victim));
        m_evicted.fetch_add(1, std::memory_order_relaxed);
    }
    while (m_templates.size() > 1 && (m_templates.size() > m_max_total || m_bytes > m_max_bytes_total)) {
        const Key victim = m_order.begin()->second;
        eraseNoLock(m_templates.find(victim));
        m_evicted.fetch_add(1, std::memory_order_relaxed);
    }
}

std::size_t NetFlowDecoder::NetFlowTemplateStore::expireTemplates(std::int64_t now, std::uint32_t expiry) {
    if (now < m_last_sweep.load(std::memory_order_relaxed) + static_cast<std::int64_t>(expiry)) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t removed = 0;
    for (auto it = m_templates.begin(); it != m_templates.end();) {
        auto next = std::next(it);
        if (it->second.tpl->timeReceived + static_cast<std::int64_t>(expiry) < now) {
            eraseNoLock(it);
            ++removed;
        }
        it = next;
    }
    for (auto it = m_init_times.begin(); it != m_init_times.end();) {
        if (it->second.timeReceived + static_cast<std::int64_t>(expiry) < now) {
            m_init_order.erase(it->second.seq);
            it = m_init_times.erase(it);
        } else {
            ++it;
        }
    }
    m_last_sweep.store(now, std::memory_order_relaxed);
    return removed;
}

void NetFlowDecoder::NetFlowTemplateStore::setInitTime(const Key& key, std::uint64_t init_ms) {
    const Key k{key.exporter, key.domain, 0};
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto old = m_init_times.find(k);
    if (old != m_init_times.end()) {
        m_init_order.erase(old->second.seq);
        m_init_times.erase(old);
    }
    const std::uint64_t seq = ++m_seq;
    m_init_times.emplace(k, InitEntry{init_ms, now, seq});
    m_init_order.emplace(seq, k);
    while (m_init_times.size() > m_max_total) {
        m_init_times.erase(m_init_order.begin()->second);
        m_init_order.erase(m_init_order.begin());
    }
}

bool NetFlowDecoder::NetFlowTemplateStore::findInitTime(const Key& key, std::uint64_t& init_ms) const {
    const Key k{key.exporter, key.domain, 0};
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_init_times.find(k);
    if (it == m_init_times.end()) return false;
    init_ms = it->second.initMs;
    return true;
}

std::size_t NetFlowDecoder::NetFlowTemplateStore::expireTemplates() {
    return expireTemplates(static_cast<std::int64_t>(std::time(nullptr)),
                           m_netflow_template_expiry.load(std::memory_order_relaxed));
}

std::size_t NetFlowDecoder::NetFlowTemplateStore::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_templates.size();
}

void NetFlowDecoder::NetFlowTemplateStore::setLimits(std::size_t per_exporter, std::size_t total,
                                                     std::size_t bytes_per_exporter,
                                                     std::size_t bytes_total) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_max_per_exporter = std::max<std::size_t>(per_exporter, 1);
    m_max_total = std::max<std::size_t>(total, 1);
    m_max_bytes_per_exporter = bytes_per_exporter;
    m_max_bytes_total = bytes_total;
}

std::size_t NetFlowDecoder::NetFlowTemplateStore::bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

void NetFlowDecoder::NetFlowTemplateStore::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_templates.clear();
    m_order.clear();
    m_by_exporter.clear();
    m_bytes = 0;
    m_init_times.clear();
    m_init_order.clear();
    m_evicted.store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- decoder

NetFlowDecoder::NetFlowDecoder(log4cplus::Logger logger)
    : DataDecoder(std::move(logger)), m_vocabulary(std::make_shared<Vocabulary>()) {
    orderV5Slots();
}

void NetFlowDecoder::emitStats(ferrowind::YajlGen& gen) {
    ferrowind::YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit("name", "Netflow");
    gen.jsonEmit("processedRecords", static_cast<long long>(getNumberProcessedRecords()));
    ferrowind::YajlGen::validateStatus(gen.mapClose());
}

bool NetFlowDecoder::generateEvents(const std::string& exporter, const unsigned char* data,
                                    std::uint32_t length, EventContainer& events) {
    LOG4CPLUS_DEBUG(m_logger, "NetFlowDecoder::generateEvents");
    if (length < 2) return false;
    const std::uint16_t version = be16(data);
    switch (version) {
        case 5:
            generateEventsVersion5(exporter, data, length, events);
            break;
        case 9:
            generateEventsVersion9(exporter, data, length, events);
            break;
        case 10:
            generateEventsVersion10(exporter, data, length, events);
            break;
        default:
            LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::generateEvents Decoding NetFlow version "
                                          << version << " is not supported yet - Data received from  device "
                                          << exporter);
    }
    m_template_definitions.expireTemplates();
    return true;
}

bool NetFlowDecoder::generateEventsVersion5(const std::string& exporter, const unsigned char* data,
                                            std::uint32_t length, EventContainer& events) {
    LOG4CPLUS_DEBUG(m_logger, "NetFlowDecoder::generateEventsVersion5");
    if (length < 16) {
        LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::generateEventsVersion5 data size "
                                      << length << " bytes received is less than header size " << 16
                                      << " dropping data");
        return false;
    }
    const std::uint32_t uptime = be32(data + 4);
    const std::uint32_t secs = be32(data + 8);
    const std::uint32_t nsecs = be32(data + 12);
    const std::string& exportText = cachedExportText(secs, nsecs);
    if (length < kV5HeaderSize) {
        LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::generateEventsVersion5 data size "
                                      << length << " bytes received is less than extended header size "
                                      << kV5HeaderSize << " dropping data");
        return false;
    }
    const std::uint32_t count = be16(data + 2);
    if (static_cast<std::uint64_t>(count) * kV5RecordSize + kV5HeaderSize > length) {
        LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::generateEventsVersion5 data size "
                                      << length << " bytes received is less than total record size "
                                      << count * kV5RecordSize << " bytes for " << count << " flow records ");
    }
    const std::uint32_t sequence = be32(data + 16);
    const std::uint32_t engineType = data[20];
    const std::uint32_t engineId = data[21];
    const std::uint16_t sampling = be16(data + 22);
    const std::size_t before = events.size();
    const Terms& t = m_terms;
    // One buffer for the texts every record of the datagram carries.
    const ferrowind::Blob exporterBlob(m_event_factory.getAllocator(), exporter.data(), exporter.size());
    const ferrowind::Blob exportBlob(m_event_factory.getAllocator(), exportText.data(), exportText.size());

    std::uint32_t pos = kV5HeaderSize;
    for (; length - pos >= kV5RecordSize; pos += kV5RecordSize) {
        const unsigned char* r = data + pos;
        EventPtr handle;
        m_event_factory.create(handle, m_event_type);
        if (!handle) break;
        Event& e = *handle;
        // Every value goes at the end: linked as one tree when the record is done.
        const Event::AppendRun run(e);
        const std::uint32_t first = be32(r + 24);
        const std::uint32_t last = be32(r + 28);
        // A v5 record holds no absolute times: no need to look for them.
        std::int64_t start = 0, end = 0;
        uptimeTimes(secs, nsecs, uptime, first, last, start, end);
        // In the order of the terms' references: each value goes at the end of the event.
        for (const V5Slot slot : m_v5_order) {
            switch (slot) {
                case V5Slot::exporterIP:
                    e.insert(t.exporterIP, exporterBlob);
                    break;
                case V5Slot::version:
                    e.insert(t.version, 5u);
                    break;
                case V5Slot::flowSequence:
                    e.insert(t.flowSequence, sequence);
                    break;
                case V5Slot::engineType:
                    e.insert(t.engineType, engineType);
                    break;
                case V5Slot::engineId:
                    e.insert(t.engineId, engineId);
                    break;
                case V5Slot::sysUptime:
                    e.insert(t.sysUptime, uptime);
                    break;
                case V5Slot::exporterTime:
                    e.insert(t.exporterTime, exportBlob);
                    break;
                case V5Slot::samplingAlgorithm:
                    e.insert(t.samplingAlgorithm, static_cast<unsigned int>(sampling >> 14));
                    break;
                case V5Slot::samplingInterval:
                    e.insert(t.samplingInterval, static_cast<unsigned int>(sampling & 0x3fff));
                    break;
                case V5Slot::cIp:
                    addAddress(e, t.cIp, r, 4);
                    break;
                case V5Slot::sIp:
                    addAddress(e, t.sIp, r + 4, 4);
                    break;
                case V5Slot::nexthop:
                    addAddress(e, t.nexthop, r + 8, 4);
                    break;
                case V5Slot::cPort:
                    e.insert(t.cPort, static_cast<unsigned int>(be16(r + 32)));
                    break;
                case V5Slot::sPort:
                    e.insert(t.sPort, static_cast<unsigned int>(be16(r + 34)));
                    break;
                case V5Slot::netflowBytes:
                    e.insert(t.netflowBytes, static_cast<unsigned long>(be32(r + 20)));
                    break;
                case V5Slot::flowBytes:
                    e.insert(t.flowBytes, static_cast<unsigned long>(kV5RecordSize));
                    break;
                case V5Slot::csBytes:
                    e.insert(t.csBytes, static_cast<unsigned long>(kV5RecordSize));
                    break;
                case V5Slot::packets:
                    e.insert(t.packets, static_cast<unsigned long>(be32(r + 16)));
                    break;
                case V5Slot::startRel:
                    e.insert(t.startRel, first);
                    break;
                case V5Slot::endRel:
                    e.insert(t.endRel, last);
                    break;
                case V5Slot::timeTaken:
                    e.insert(t.timeTaken, static_cast<unsigned int>(last - first));
                    break;
                case V5Slot::protoid:
                    e.insert(t.protoid, static_cast<unsigned int>(r[38]));
                    break;
                case V5Slot::cSysnum:
                    e.insert(t.cSysnum, static_cast<unsigned long>(be16(r + 40)));
                    break;
                case V5Slot::sSysnum:
                    e.insert(t.sSysnum, static_cast<unsigned long>(be16(r + 42)));
                    break;
                case V5Slot::tcpFlags:
                    e.insert(t.tcpFlags, static_cast<unsigned int>(r[37]));
                    break;
                case V5Slot::tos:
                    e.insert(t.tos, static_cast<unsigned int>(r[39]));
                    break;
                case V5Slot::inputSnmp:
                    e.insert(t.inputSnmp, static_cast<unsigned long>(be16(r + 12)));
                    break;
                case V5Slot::outputSnmp:
                    e.insert(t.outputSnmp, static_cast<unsigned long>(be16(r + 14)));
                    break;
                case V5Slot::srcMask:
                    e.insert(t.srcMask, static_cast<unsigned int>(r[44]));
                    break;
                case V5Slot::destMask:
                    e.insert(t.destMask, static_cast<unsigned int>(r[45]));
                    break;
                case V5Slot::timeStart:
                    e.insert(t.timeStart, netflow_wire::fromEpochMicros(start));
                    break;
                case V5Slot::timeEnd:
                    e.insert(t.timeEnd, netflow_wire::fromEpochMicros(end));
                    break;
                case V5Slot::count:
                    break;
            }
        }
        events.push_back(std::move(handle));
    }
    if (length > pos) {
        LOG4CPLUS_WARN(m_logger, "NetFlowDecoder::generateEventsVersion5 "
                                     << "Ignoring partial flow record of size " << length - pos << " bytes");
    }
    addProcessedRecords(events.size() - before);
    return !events.empty();
}

// ---------------------------------------------------------------- time stamps

std::uint32_t NetFlowDecoder::getEventTimeValueUInt32(const Event& event, TermRef ref) {
    const auto range = event.equal_range(ref);
    if (range.first == range.second) return 0;
    const unsigned int* v = boost::get<unsigned int>(&range.first->value);
    return v ? *v : 0;
}

std::optional<std::uint32_t> NetFlowDecoder::findEventTimeValueUInt32(const Event& event, TermRef ref) {
    const auto range = event.equal_range(ref);
    if (range.first == range.second) return std::nullopt;
    const unsigned int* v = boost::get<unsigned int>(&range.first->value);
    if (v == nullptr) return std::nullopt;
    return *v;
}

std::uint64_t NetFlowDecoder::getEventTimeValueUInt64(const Event& event, TermRef ref) {
    const auto range = event.equal_range(ref);
    if (range.first == range.second) return 0;
    const unsigned long* v = boost::get<unsigned long>(&range.first->value);
    return v ? *v : 0;
}

bool NetFlowDecoder::setEventTimeStamps(Event& event) {
    const Terms& t = m_terms;
    std::int64_t start = 0, end = 0;
    const bool found = absoluteTimes(
        t, [&](unsigned read) { return getEventTimeValueUInt64(event, timeReadTerm(t, read)); },
        [&](unsigned read) { return getEventTimeValueUInt32(event, timeReadTerm(t, read)); }, start, end);
    if (!found) return false;
    event.insert(t.timeStart, netflow_wire::fromEpochMicros(start));
    event.insert(t.timeEnd, netflow_wire::fromEpochMicros(end));
    return true;
}

void NetFlowDecoder::setEventTimeStamps(Event& event, std::uint32_t secs, std::uint32_t nsecs,
                                        std::optional<std::uint32_t> uptime) {
    if (setEventTimeStamps(event)) return;
    stampFromUptime(event, secs, nsecs, uptime, findEventTimeValueUInt32(event, m_terms.startRel),
                    findEventTimeValueUInt32(event, m_terms.endRel));
}

void NetFlowDecoder::stampFromUptime(Event& event, std::uint32_t secs, std::uint32_t nsecs,
                                     std::optional<std::uint32_t> uptime, std::optional<std::uint32_t> first,
                                     std::optional<std::uint32_t> last) {
    std::int64_t start = 0, end = 0;
    uptimeTimes(secs, nsecs, uptime, first, last, start, end);
    event.insert(m_terms.timeStart, netflow_wire::fromEpochMicros(start));
    event.insert(m_terms.timeEnd, netflow_wire::fromEpochMicros(end));
}

void NetFlowDecoder::uptimeTimes(std::uint32_t secs, std::uint32_t nsecs, std::optional<std::uint32_t> uptime,
                                 std::optional<std::uint32_t> first, std::optional<std::uint32_t> last,
                                 std::int64_t& start, std::int64_t& end) {
    // Up-times are 32-bit milliseconds that wrap every 49.7 days: a record's
    // time is its signed distance from the header's up-time, modulo 2^32, not
    // the distance from a boot time that may lie a wrap earlier. 0 is an
    // up-time like any other (exporters send it, and times just below a wrap).
    const auto since = [](std::uint32_t later, std::uint32_t earlier) {
        return static_cast<std::int64_t>(static_cast<std::int32_t>(later - earlier)) * 1000;
    };
    const std::int64_t duration = first && last && since(*last, *first) > 0 ? since(*last, *first) : 0;
    if (secs != 0) {
        const std::int64_t exported = static_cast<std::int64_t>(secs) * 1000000 + nsecs / 1000;
        end = last && uptime ? exported - since(*uptime, *last) : exported;
        // Without a first up-time the start is measured back from the end,
        // never from the export time, so it cannot fall after the end.
        start = first && uptime ? exported - since(*uptime, *first) : end - duration;
    } else {
        end = netflow_wire::nowMicros();
        start = end - duration;
    }
    if (start > end) start = end;
}

// ---------------------------------------------------------------- v9 and IPFIX

bool NetFlowDecoder::generateEventsVersion9(const std::string& exporter, const unsigned char* data,
                                            std::uint32_t length, EventContainer& events) {
    if (length < 20) {
        LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::generateEventsVersion9 data size "
                                      << length << " bytes received is less than header size " << 20
                                      << " dropping data");
        return false;
    }
    LOG4CPLUS_DEBUG(m_logger,
                    "NetFlowDecoder::generateEventsVersion9 Got data with flow sequence " << be32(data + 12));
    // The header's count is not a bound on the sets: exporters differ in what
    // they count (softflowd counts only flow records), so every set up to the
    // end of the datagram is read, as for IPFIX.
    decodeSets(exporter, data, length, 20, UINT32_MAX, 0, 1, "generateEventsVersion9", events);
    return !events.empty();
}

bool NetFlowDecoder::generateEventsVersion10(const std::string& exporter, const unsigned char* data,
                                             std::uint32_t length, EventContainer& events) {
    if (length < 16) {
        LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::generateEventsVersion10 data size "
                                      << length << " bytes received is less than header size " << 16
                                      << " dropping data");
        return false;
    }
    LOG4CPLUS_DEBUG(m_logger,
                    "NetFlowDecoder::generateEventsVersion10 Got data with flow sequence " << be32(data + 8));
    decodeSets(exporter, data, length, 16, UINT32_MAX, 2, 3, "generateEventsVersion10", events);
    return !events.empty();
}

void NetFlowDecoder::decodeSets(const std::string& exporter, const unsigned char* data, std::uint32_t length,
                                std::uint32_t pos, std::uint32_t maxSets, std::uint16_t templateSetId,
                                std::uint16_t optionTemplateSetId, const char* caller,
                                EventContainer& events) {
    // v9 and IPFIX share the set layout; only the set ids of templates differ.
    for (std::uint32_t sets = 0; sets < maxSets && length - pos >= 4; ++sets) {
        const std::uint16_t id = be16(data + pos);
        const std::uint16_t setLength = be16(data + pos + 2);
        if (setLength == 0 || setLength > length - pos) {
            LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::" << caller << " flow set size " << setLength
                                                         << " bytes specified in header "
                                                         << (setLength == 0 ? " is invalid "
                                                                            : "is greater than record size ")
                                                         << 0 << " dropping data");
            break;
        }
        if (setLength >= 4) {
            const unsigned char* body = data + pos + 4;
            const std::uint32_t bodyLength = setLength - 4u;
            if (id == templateSetId) {
                decodeTemplate(exporter, data, body, bodyLength);
            } else if (id == optionTemplateSetId) {
                decodeOptionTemplate(exporter, data, body, bodyLength);
            } else if (id >= 256) {
                decodeFlow(exporter, data, id, body, bodyLength, events);
            }
        }
        pos += setLength;
    }
}

bool NetFlowDecoder::decodeTemplate(const std::string& exporter, const unsigned char* header,
                                    const unsigned char* body, std::uint32_t length) {
    return decodeTemplateSet(exporter, header, body, length, false);
}

bool NetFlowDecoder::decodeOptionTemplate(const std::string& exporter, const unsigned char* header,
                                          const unsigned char* body, std::uint32_t length) {
    return decodeTemplateSet(exporter, header, body, length, true);
}

bool NetFlowDecoder::decodeTemplateSet(const std::string& exporter, const unsigned char* header,
                                       const unsigned char* body, std::uint32_t length, bool options) {
    const char* const name =
        options ? "NetFlowDecoder::decodeOptionTemplate" : "NetFlowDecoder::decodeTemplate";
    LOG4CPLUS_DEBUG(m_logger, name);
    const std::uint16_t version = be16(header);
    const std::uint32_t domain = version == 9 ? be32(header + 16) : version == 10 ? be32(header + 12) : 0;
    if (length < 8) return false;
    const std::uint32_t recordHeader = options ? 6 : 4;
    std::uint32_t pos = 0;
    std::uint32_t stored = 0;
    while (length - pos > recordHeader) {
        const std::uint16_t id = be16(body + pos);
        std::uint32_t count = 0;
        std::uint32_t scopeCount = 0;
        if (!options) {
            count = be16(body + pos + 2);
            pos += 4;
            if (count * 4 > length - pos) {
                LOG4CPLUS_ERROR(m_logger, "NetFlowDecoder::decodeTemplate data size "
                                              << length - pos << " bytes is less than total template size "
                                              << count * 4 << " bytes for " << count << " template records "
                                              << " for template " << id);
                break;
            }
        } else if (version == 9) {
            scopeCount = be16(body + pos + 2) / 4u;
            count = scopeCount + be16(body + pos + 4) / 4u;
            pos += 6;
        } else if (version == 10) {
            count = be16(body + pos + 2);
            scopeCount = std::min<std::uint32_t>(be16(body + pos + 4), count);
            pos += 6;
        } else {
            break;
        }
        if (count == 0) break;
        if (count > NetFlowTemplateStore::MAX_FIELDS) {
            std::uint64_t leftOut = 0;
            if (m_warnings.due(exporter, ExporterWarnings::BAD_TEMPLATE, std::time(nullptr), leftOut))
                LOG4CPLUS_ERROR(m_logger, name << " refused template " << id << " of " << count
                                               << " fields from source IP " << exporter << " (at most "
                                               << NetFlowTemplateStore::MAX_FIELDS << ")"
                                               << leftOutText(leftOut));
            break;
        }

        auto tpl = std::make_shared<templateInfo>();
        tpl->timeReceived = static_cast<std::int64_t>(std::time(nullptr));
        tpl->scopeFieldCount = static_cast<std::uint16_t>(scopeCount);
        LOG4CPLUS_DEBUG(
            m_logger,
            name << (options ? " received option template definition " : " received template definition ")
                 << id << (options ? "" : " with field count ") << (options ? "" : std::to_string(count))
                 << " from source IP " << exporter << " for domain " << domain << " at time "
                 << tpl->timeReceived);
        tpl->fields.reserve(std::min<std::uint32_t>(count, (length - pos) / 4 + 1));
        for (std::uint32_t i = 0; i < count; ++i) {
            if (length - pos < 4) break;
            netFlowTemplateFieldInfo field;
            field.elementId = be16(body + pos);
            field.length = be16(body + pos + 2);
            if (version == 10 && (field.elementId & 0x8000)) {
                if (length - pos < 8) break;
                field.elementId &= 0x7fff;
                field.enterprise = be32(body + pos + 4);
                pos += 8;
            } else {
                pos += 4;
            }
            if (field.length == 0) {
                std::uint64_t leftOut = 0;
                if (m_warnings.due(exporter, ExporterWarnings::ZERO_LENGTH_FIELD, std::time(nullptr),
                                   leftOut))
                    LOG4CPLUS_INFO(m_logger, name << " field length for field type " << field.elementId
                                                  << " is set to zero for template " << id
                                                  << " from source IP " << exporter << leftOutText(leftOut));
            }
            TermRef ref = Vocabulary::UNDEFINED_TERM_REF;
            if (i < scopeCount && field.enterprise == 0 && field.elementId <= 5)
                ref = m_scope_terms[field.elementId];
            if (ref == Vocabulary::UNDEFINED_TERM_REF)
                ref = getElementVocabTerm(field.enterprise, field.elementId);
            field.termRef = static_cast<std::uint32_t>(ref);
            if (field.length != kVariableLength) tpl->minRecordLength += field.length;
            tpl->fields.push_back(field);
            if (pos >= length) break;
        }
        if (tpl->fields.size() < count) {
            std::uint64_t leftOut = 0;
            if (m_warnings.due(exporter, ExporterWarnings::BAD_TEMPLATE, std::time(nullptr), leftOut)) {
                if (options) {
                    LOG4CPLUS_ERROR(
                        m_logger, "NetFlowDecoder::decodeOptionTemplate Extracted only "
                                      << tpl->fields.size()
                                      << " fields. Total number of fields as per option template header was "
                                      << count
                                      << ". Template information not saved. Will not decode option flow data "
                                         "set for this option template ( "
                                      << id << " )." << leftOutText(leftOut));
                } else {
                    LOG4CPLUS_ERROR(
                        m_logger,
                        "NetFlowDecoder::decodeTemplate Extracted only "
                            << tpl->fields.size()
                            << " fields. Total number of fields as per template header was " << count
                            << ". Template information not saved. Will not decode flow data set for "
                               "this template ( "
                            << id << " )." << leftOutText(leftOut));
                }
            }
        } else {
            m_template_definitions.insert(NetFlowTemplateStore::Key{exporter, domain, id}, std::move(tpl));
            ++stored;
        }
    }
    if (options) {
        LOG4CPLUS_INFO(m_logger,
                       "NetFlowDecoder::decodeOptionTemplate Added  " << stored << " to the template store.");
    } else {
        LOG4CPLUS_DEBUG(m_logger,
                        "NetFlowDecoder::decodeTemplate Added " << stored << " to the template store.");
    }
    addProcessedRecords(stored);
    return stored != 0;
}

namespace netflow_decoder_detail {

bool isProprietaryElement(std::uint32_t enterprise, std::uint16_t element) {
    if (enterprise == 0) {
        // ICMP type and code share one element: split by its own reader.
        return element == NetFlowDecoder::ICMP_TYPE_CODE_ELEMENT_ID ||
               element == NetFlowDecoder::ICMP6_TYPE_CODE_ELEMENT_ID ||
               element == NetFlowDecoder::CISCO_AVC_QOS_POLICY_ELEMENT_ID ||
               element == NetFlowDecoder::CISCO_AVC_URI_STATS_ELEMENT_ID ||
               element == NetFlowDecoder::CISCO_AVC_APP_HOST_ELEMENT_ID;
    }
    return enterprise == NetFlowDecoder::CISCO_PEN &&
           (element == 8232 || element == 9357 || element == 12235);
}

}  // namespace netflow_decoder_detail

using namespace netflow_decoder_detail;

bool NetFlowDecoder::decodeFlow(const std::string& exporter, const unsigned char* header,
                                std::uint16_t template_id, const unsigned char* body, std::uint32_t length,
                                EventContainer& events) {
    LOG4CPLUS_DEBUG(m_logger, "NetFlowDecoder::decodeFlow");
    const std::uint16_t version = be16(header);
    std::uint32_t domain = 0, sequence = 0, uptime = 0, secs = 0;
    if (version == 9) {
        domain = be32(header + 16);
        sequence = be32(header + 12);
        uptime = be32(header + 4);
        secs = be32(header + 8);
    } else if (version == 10) {
        domain = be32(header + 12);
        sequence = be32(header + 8);
        secs = be32(header + 4);
    }
    TemplatePtr tpl;
    if (!m_template_definitions.find(NetFlowTemplateStore::Key{exporter, domain, template_id}, tpl)) {
        // Dropped at once: waiting here would stall every datagram queued behind this one.
        std::uint64_t leftOut = 0;
        if (m_warnings.due(exporter, ExporterWarnings::UNKNOWN_TEMPLATE, std::time(nullptr), leftOut))
            LOG4CPLUS_WARN(
                m_logger, "NetFlowDecoder::decodeFlow Unable to decode flow set data. No template with id "
                              << template_id << " received for observation domain id " << domain
                              << " from device " << exporter << " . Dropping flow data set of size " << length
                              << leftOutText(leftOut));
        return false;
    }
    // IPFIX has no up-time in its header: up-time elements count from the
    // exporter's start, announced in an options record (element 160).
    std::uint64_t initMs = 0;
    const bool ipfix = version == 10;
    bool haveInit =
        ipfix && m_template_definitions.findInitTime(NetFlowTemplateStore::Key{exporter, domain, 0}, initMs);
    const RecordPlan& plan = recordPlan(tpl, version);
    const bool mayHaveTimes = plan.mayHaveTimes, mayHaveUptimes = plan.mayHaveUptimes,
               mayHaveVersion = plan.mayHaveVersion, mayHaveExporter = plan.mayHaveExporter,
               mayHaveDomain = plan.mayHaveDomain;
    const std::string& exportText = cachedExportText(secs, 0);
    const char* const eventName = tpl->scopeFieldCount != 0 ? "netFlowOptions" : "netFlowData";
    const Terms& t = m_terms;
    const std::size_t before = events.size();
    if (m_record_plans && plan.usable) {
        const std::uint32_t recordUptime =
            haveInit ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs) * 1000 - initMs) : uptime;
        const DataRecordContext context{exporter, exportText, eventName,    version, template_id,
                                        domain,   sequence,   recordUptime, secs,    !ipfix || haveInit};
        decodeRecordsInOrder(plan, tpl, context, body, length, events);
        const std::size_t made = events.size() - before;
        LOG4CPLUS_DEBUG(m_logger,
                        "NetFlowDecoder::decodeFlow Decoded flow set data for template definition id "
                            << template_id << " from source " << domain << " of size " << length
                            << " . Generated " << made << " events.");
        addProcessedRecords(made);
        return !events.empty();
    }
    std::uint32_t pos = 0;
    while (length > pos && length - pos >= tpl->minRecordLength) {
        EventPtr handle;
        m_event_factory.create(handle, m_event_type);
        if (!handle) break;
        Event& e = *handle;
        // ASCII text: no UTF-8 check needed.
        e.insert(t.eventName, Event::BlobParams(e.getAllocator(), eventName, std::strlen(eventName)));
        if (version == 9) e.insert(t.sysUptime, uptime);
        std::uint64_t recordBytes = 0;
        bool cut = false;
        for (const netFlowTemplateFieldInfo& field : tpl->fields) {
            if (field.length == 0) {
                LOG4CPLUS_INFO(m_logger,
                               "NetFlowDecoder::decodeFlow field length is set to zero. Skipping field "
                                   << field.elementId << " for template " << template_id);
                continue;
            }
            std::uint32_t n = 0;
            if (!valueLength(field.length, body, length, pos, n)) {
                cut = true;
                break;
            }
            const unsigned char* value = body + pos;
            if (ipfix && field.elementId == kSystemInitTimeElement && field.enterprise == 0 && n >= 1 &&
                n <= 8) {
                initMs = 0;
                for (std::uint32_t i = 0; i < n; ++i) initMs = initMs << 8 | value[i];
                haveInit = true;
                m_template_definitions.setInitTime(NetFlowTemplateStore::Key{exporter, domain, 0}, initMs);
            }
            if (isProprietaryElement(field.enterprise, field.elementId)) {
                setEventValueCustom(e, field.enterprise, field.elementId, field.termRef, value, n);
            } else if (field.termRef != 0) {
                setEventValue(e, field.termRef, value, n);
            } else {
                std::string key;
                getKey(field.enterprise, field.elementId, key);
                setEventKeyValueBlob(e, t.elements, key, netflow_wire::hexText(value, n));
            }
            pos += n;
            recordBytes += n;
            if (pos >= length) break;
        }
        if (!mayHaveVersion || !e.isDefined(t.version))
            e.insert(t.version, static_cast<unsigned int>(version));
        if (!mayHaveExporter || !e.isDefined(t.exporterIP)) {
            e.insert(t.exporterIP, Event::BlobParams(e.getAllocator(), exporter.data(), exporter.size()));
        }
        if (!mayHaveDomain || !e.isDefined(t.observationDomainId)) e.insert(t.observationDomainId, domain);
        e.insert(t.flowSequence, sequence);
        // ASCII text: no UTF-8 check needed.
        e.insert(t.exporterTime, Event::BlobParams(e.getAllocator(), exportText.data(), exportText.size()));
        // The exporter's up-time at export, so that its up-times are read
        // as in v9 (signed distances, safe across the 32-bit wrap).
        if (haveInit) uptime = static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs) * 1000 - initMs);
        const std::optional<std::uint32_t> exportUptime =
            !ipfix || haveInit ? std::optional<std::uint32_t>(uptime) : std::nullopt;
        if (mayHaveTimes) {
            setEventTimeStamps(e, secs, 0, exportUptime);
        } else if (mayHaveUptimes) {
            stampFromUptime(e, secs, 0, exportUptime, findEventTimeValueUInt32(e, t.startRel),
                            findEventTimeValueUInt32(e, t.endRel));
        } else {
            stampFromUptime(e, secs, 0, exportUptime, std::nullopt, std::nullopt);
        }
        if (recordBytes != 0) {
            e.insert(t.flowBytes, static_cast<unsigned long>(recordBytes));
            e.insert(t.csBytes, static_cast<unsigned long>(recordBytes));
        }
        events.push_back(std::move(handle));
        // A record cut short by the end of the set is the set's last one.
        if (recordBytes == 0 || cut) break;
    }
    const std::size_t made = events.size() - before;
    LOG4CPLUS_DEBUG(m_logger, "NetFlowDecoder::decodeFlow Decoded flow set data for template definition id "
                                  << template_id << " from source " << domain << " of size " << length
                                  << " . Generated " << made << " events.");
    addProcessedRecords(made);
    return !events.empty();
}

const std::string& NetFlowDecoder::cachedExportText(std::uint32_t secs, std::uint32_t nsecs) {
    // Datagrams of one second share their export time: format it once.
    if (m_export_text.empty() || secs != m_export_secs || nsecs != m_export_nsecs) {
        m_export_text = exportTimeText(secs, nsecs);
        m_export_secs = secs;
        m_export_nsecs = nsecs;
    }
    return m_export_text;
}

const NetFlowDecoder::RecordPlan& NetFlowDecoder::recordPlan(const TemplatePtr& tpl, std::uint16_t version) {
    for (const auto& [held, plan] : m_plans) {
        if (held == tpl && plan.forVersion == version) return plan;
    }
    const Terms& t = m_terms;
    const Vocabulary& vocabulary = *m_vocabulary;
    RecordPlan plan;
    plan.forVersion = version;
    // Which looked-up terms a record of this template can hold at all: the
    // others need not be looked for.
    {
        bool& times = plan.mayHaveTimes;
        bool& uptimes = plan.mayHaveUptimes;
        bool& versions = plan.mayHaveVersion;
        bool& exporters = plan.mayHaveExporter;
        bool& domains = plan.mayHaveDomain;
        const TermRef timeRefs[] = {t.epoch,   t.epochEnd, t.startMs, t.endMs, t.startUs, t.endUs,
                                    t.startNs, t.endNs,    t.obsSec,  t.obsMs, t.obsUs,   t.obsNs};
        // Values of terms the vocabulary lacks share reference 0.
        if (t.eventName == Vocabulary::UNDEFINED_TERM_REF || t.sysUptime == Vocabulary::UNDEFINED_TERM_REF)
            times = uptimes = versions = exporters = domains = true;
        for (const netFlowTemplateFieldInfo& field : tpl->fields) {
            if (times && uptimes && versions && exporters && domains) break;
            const auto ref = static_cast<TermRef>(field.termRef);
            if (ref == Vocabulary::UNDEFINED_TERM_REF ||
                isProprietaryElement(field.enterprise, field.elementId)) {
                times = uptimes = versions = exporters = domains = true;
                break;
            }
            times = times || std::find(std::begin(timeRefs), std::end(timeRefs), ref) != std::end(timeRefs);
            uptimes = uptimes || ref == t.startRel || ref == t.endRel;
            versions = versions || ref == t.version;
            exporters = exporters || ref == t.exporterIP;
            domains = domains || ref == t.observationDomainId;
        }
    }
    const auto fields = static_cast<std::uint32_t>(tpl->fields.size());
    plan.fields.resize(fields);
    for (std::uint32_t i = 0; i < fields; ++i) {
        const netFlowTemplateFieldInfo& field = tpl->fields[i];
        // Proprietary values take their own decoders, and the exporter's
        // start is stored as the record is read: those records go value by value.
        if (isProprietaryElement(field.enterprise, field.elementId) ||
            (version == 10 && field.elementId == kSystemInitTimeElement && field.enterprise == 0))
            plan.usable = false;
        RecordPlan::Field& f = plan.fields[i];
        const auto ref = static_cast<TermRef>(field.termRef);
        if (ref == Vocabulary::UNDEFINED_TERM_REF) {
            f.kind = RecordPlan::Kind::unmapped;
            f.term = t.elements;
            getKey(field.enterprise, field.elementId, f.key);
            continue;
        }
        f.term = ref;
        switch (vocabulary.getTerm(ref).type) {
            case Vocabulary::TYPE_UINT8:
            case Vocabulary::TYPE_UINT16:
            case Vocabulary::TYPE_UINT32:
                f.kind = RecordPlan::Kind::uint32;
                break;
            case Vocabulary::TYPE_UINT64:
                f.kind = RecordPlan::Kind::uint64;
                break;
            case Vocabulary::TYPE_SHORT_STRING:
            case Vocabulary::TYPE_STRING:
            case Vocabulary::TYPE_LONG_STRING:
            case Vocabulary::TYPE_BLOB:
                f.kind = RecordPlan::Kind::text;
                f.address = isAddressTerm(ref);
                f.mac = isMacTerm(ref);
                break;
            default:
                f.kind = RecordPlan::Kind::none;
        }
    }
    // Slots in the order the values are made: the event name and up-time,
    // the fields, then what every record gets.
    std::vector<std::pair<TermRef, std::uint32_t>> slots;
    slots.emplace_back(t.eventName, fields + RecordPlan::eventName);
    if (version == 9) slots.emplace_back(t.sysUptime, fields + RecordPlan::sysUptime);
    for (std::uint32_t i = 0; i < fields; ++i) slots.emplace_back(plan.fields[i].term, i);
    const std::pair<TermRef, std::uint32_t> trailing[] = {{t.version, RecordPlan::version},
                                                          {t.exporterIP, RecordPlan::exporterIP},
                                                          {t.observationDomainId, RecordPlan::domain},
                                                          {t.flowSequence, RecordPlan::flowSequence},
                                                          {t.exporterTime, RecordPlan::exporterTime},
                                                          {t.timeStart, RecordPlan::timeStart},
                                                          {t.timeEnd, RecordPlan::timeEnd},
                                                          {t.flowBytes, RecordPlan::flowBytes},
                                                          {t.csBytes, RecordPlan::csBytes}};
    for (const auto& [ref, extra] : trailing) slots.emplace_back(ref, fields + extra);
    // What the event holds when a value is read back: the slots made before.
    const auto madeBefore = [&](std::uint32_t until, TermRef ref, std::vector<std::uint32_t>& out) {
        for (const auto& [term, slot] : slots) {
            if (slot == fields + until) break;
            if (term == ref) out.push_back(slot);
        }
    };
    for (unsigned read = 0; read < kTimeReads; ++read) {
        const TermRef ref = timeReadTerm(t, read);
        madeBefore(RecordPlan::timeStart, ref, plan.timeReads[read]);
        if (read < TimeRead::startRel && ref != Vocabulary::UNDEFINED_TERM_REF &&
            !plan.timeReads[read].empty())
            plan.absoluteTimes = true;
    }
    madeBefore(RecordPlan::version, t.version, plan.before[0]);
    madeBefore(RecordPlan::exporterIP, t.exporterIP, plan.before[1]);
    madeBefore(RecordPlan::domain, t.observationDomainId, plan.before[2]);
    // Stable: the values of one term keep the order they were made in.
    std::stable_sort(slots.begin(), slots.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    plan.order.reserve(slots.size());
    for (const auto& slot : slots) plan.order.push_back(slot.second);
    if (m_plans.size() >= kMaxPlans) m_plans.erase(m_plans.begin());
    m_plans.emplace_back(tpl, std::move(plan));
    return m_plans.back().second;
}

void NetFlowDecoder::decodeRecordsInOrder(const RecordPlan& plan, const TemplatePtr& tpl,
                                          const DataRecordContext& c, const unsigned char* body,
                                          std::uint32_t length, EventContainer& events) {
    const Terms& t = m_terms;
    const auto fields = static_cast<std::uint32_t>(tpl->fields.size());
    const ferrowind::Blob exporterBlob(m_event_factory.getAllocator(), c.exporter.data(), c.exporter.size());
    const ferrowind::Blob exportBlob(m_event_factory.getAllocator(), c.exportText.data(),
                                     c.exportText.size());
    const ferrowind::Blob nameBlob(m_event_factory.getAllocator(), c.eventName, std::strlen(c.eventName));
    m_spans.resize(fields);
    std::uint32_t pos = 0;
    while (length > pos && length - pos >= tpl->minRecordLength) {
        // First where each field's value lies, as the record is read; then
        // the values in the order of their terms, each at the end of the event.
        std::uint64_t recordBytes = 0;
        bool cut = false;
        std::uint32_t reached = 0;
        for (; reached < fields; ++reached) {
            const netFlowTemplateFieldInfo& field = tpl->fields[reached];
            FieldSpan& span = m_spans[reached];
            span.value = nullptr;
            if (field.length == 0) {
                LOG4CPLUS_INFO(m_logger,
                               "NetFlowDecoder::decodeFlow field length is set to zero. Skipping field "
                                   << field.elementId << " for template " << c.templateId);
                continue;
            }
            std::uint32_t n = 0;
            if (!valueLength(field.length, body, length, pos, n)) {
                cut = true;
                break;
            }
            span.value = body + pos;
            span.length = n;
            pos += n;
            recordBytes += n;
            if (pos >= length) {
                ++reached;
                break;
            }
        }
        // The value a slot adds to this record's event, as it would be read
        // back: whether there is one, its alternative (1 unsigned int,
        // 3 unsigned long, 8 text) and number.
        struct Made {
            bool made;
            int which;
            std::uint64_t value;
        };
        bool added[3] = {true, true, true};  // version, exporter, domain
        const auto made = [&](std::uint32_t slot) -> Made {
            if (slot < fields) {
                const FieldSpan& span = m_spans[slot];
                if (slot >= reached || !span.value) return {false, 0, 0};
                switch (plan.fields[slot].kind) {
                    case RecordPlan::Kind::uint32:
                        if (span.length >= 1 && span.length <= 4)
                            return {true, 1, netflow_wire::beN(span.value, span.length)};
                        return {false, 0, 0};
                    case RecordPlan::Kind::uint64:
                        if (span.length >= 1 && span.length <= 8)
                            return {true, 3, netflow_wire::beN(span.value, span.length)};
                        return {false, 0, 0};
                    case RecordPlan::Kind::text:
                    case RecordPlan::Kind::unmapped:
                        return {true, 8, 0};
                    case RecordPlan::Kind::none:
                        break;
                }
                return {false, 0, 0};
            }
            switch (slot - fields) {
                case RecordPlan::eventName:
                case RecordPlan::exporterTime:
                    return {true, 8, 0};
                case RecordPlan::sysUptime:
                    return {true, 1, c.uptime};
                case RecordPlan::version:
                    return {added[0], 1, c.version};
                case RecordPlan::exporterIP:
                    return {added[1], 8, 0};
                case RecordPlan::domain:
                    return {added[2], 1, c.domain};
                case RecordPlan::flowSequence:
                    return {true, 1, c.sequence};
                default:
                    return {false, 0, 0};
            }
        };
        const auto anyMade = [&](const std::vector<std::uint32_t>& slots) {
            for (const std::uint32_t slot : slots)
                if (made(slot).made) return true;
            return false;
        };
        // Added only where the event has no value of the term yet (in this order).
        if (plan.mayHaveVersion) added[0] = !anyMade(plan.before[0]);
        if (plan.mayHaveExporter) added[1] = !anyMade(plan.before[1]);
        if (plan.mayHaveDomain) added[2] = !anyMade(plan.before[2]);
        // A time term's first value: 0 without one, or when it is of another kind.
        const auto first = [&](unsigned read, int which) -> std::uint64_t {
            for (const std::uint32_t slot : plan.timeReads[read]) {
                const Made m = made(slot);
                if (m.made) return m.which == which ? m.value : 0;
            }
            return 0;
        };
        const auto first64 = [&](unsigned read) { return static_cast<unsigned long>(first(read, 3)); };
        const auto first32 = [&](unsigned read) { return static_cast<std::uint32_t>(first(read, 1)); };
        // An up-time term's first value, when it is one (0 is a valid up-time).
        const auto uptimeOf = [&](unsigned read) -> std::optional<std::uint32_t> {
            for (const std::uint32_t slot : plan.timeReads[read]) {
                const Made m = made(slot);
                if (m.made) {
                    if (m.which != 1) return std::nullopt;
                    return static_cast<std::uint32_t>(m.value);
                }
            }
            return std::nullopt;
        };
        const std::optional<std::uint32_t> exportUptime =
            c.haveUptime ? std::optional<std::uint32_t>(c.uptime) : std::nullopt;
        std::int64_t start = 0, end = 0;
        // Without a slot that can hold an absolute time, the up-times give them.
        if (plan.mayHaveTimes && plan.absoluteTimes) {
            if (!absoluteTimes(t, first64, first32, start, end))
                uptimeTimes(c.secs, 0, exportUptime, uptimeOf(TimeRead::startRel), uptimeOf(TimeRead::endRel),
                            start, end);
        } else if (plan.mayHaveTimes || plan.mayHaveUptimes) {
            uptimeTimes(c.secs, 0, exportUptime, uptimeOf(TimeRead::startRel), uptimeOf(TimeRead::endRel),
                        start, end);
        } else {
            uptimeTimes(c.secs, 0, exportUptime, std::nullopt, std::nullopt, start, end);
        }

        EventPtr handle;
        m_event_factory.create(handle, m_event_type);
        if (!handle) break;
        Event& e = *handle;
        // Every value goes at the end: linked as one tree when the record is done.
        const Event::AppendRun run(e);
        for (const std::uint32_t slot : plan.order) {
            if (slot < fields) {
                const FieldSpan& span = m_spans[slot];
                if (slot < reached && span.value)
                    addPlannedField(e, plan.fields[slot], span.value, span.length);
                continue;
            }
            switch (slot - fields) {
                case RecordPlan::eventName:
                    // ASCII text: no UTF-8 check needed.
                    e.insert(t.eventName, nameBlob);
                    break;
                case RecordPlan::sysUptime:
                    e.insert(t.sysUptime, c.uptime);
                    break;
                case RecordPlan::version:
                    if (added[0]) e.insert(t.version, static_cast<unsigned int>(c.version));
                    break;
                case RecordPlan::exporterIP:
                    if (added[1]) e.insert(t.exporterIP, exporterBlob);
                    break;
                case RecordPlan::domain:
                    if (added[2]) e.insert(t.observationDomainId, c.domain);
                    break;
                case RecordPlan::flowSequence:
                    e.insert(t.flowSequence, c.sequence);
                    break;
                case RecordPlan::exporterTime:
                    e.insert(t.exporterTime, exportBlob);
                    break;
                case RecordPlan::timeStart:
                    e.insert(t.timeStart, netflow_wire::fromEpochMicros(start));
                    break;
                case RecordPlan::timeEnd:
                    e.insert(t.timeEnd, netflow_wire::fromEpochMicros(end));
                    break;
                case RecordPlan::flowBytes:
                    if (recordBytes != 0) e.insert(t.flowBytes, static_cast<unsigned long>(recordBytes));
                    break;
                case RecordPlan::csBytes:
                    if (recordBytes != 0) e.insert(t.csBytes, static_cast<unsigned long>(recordBytes));
                    break;
                default:
                    break;
            }
        }
        events.push_back(std::move(handle));
        // A record cut short by the end of the set is the set's last one.
        if (recordBytes == 0 || cut) break;
    }
}

void NetFlowDecoder::addPlannedField(Event& e, const RecordPlan::Field& field, const unsigned char* bytes,
                                     std::uint32_t length) {
    switch (field.kind) {
        case RecordPlan::Kind::uint32:
            if (length >= 1 && length <= 4) {
                e.insert(field.term, static_cast<unsigned int>(netflow_wire::beN(bytes, length)));
                return;
            }
            break;
        case RecordPlan::Kind::uint64:
            if (length >= 1 && length <= 8) {
                e.insert(field.term, static_cast<unsigned long>(netflow_wire::beN(bytes, length)));
                return;
            }
            break;
        case RecordPlan::Kind::text:
            addTextValue(e, field.term, field.address, field.mac, bytes, length);
            return;
        case RecordPlan::Kind::unmapped: {
            // "key : hex", written once into the value's own buffer.
            static const char digits[] = "0123456789abcdef";
            try {
                ferrowind::Blob text = ferrowind::Blob::create(
                    m_event_factory.getAllocator(), field.key.size() + 3 + std::size_t{length} * 2);
                if (text.isNull()) throw std::bad_alloc();
                char* out = text.mutableData();
                std::memcpy(out, field.key.data(), field.key.size());
                out += field.key.size();
                std::memcpy(out, " : ", 3);
                out += 3;
                for (std::uint32_t i = 0; i < length; ++i) {
                    *out++ = digits[bytes[i] >> 4];
                    *out++ = digits[bytes[i] & 0xf];
                }
                e.insert(field.term, text);
            } catch (const std::bad_alloc&) {
                LOG4CPLUS_ERROR(m_logger,
                                "NetFlowDecoder::setEventKeyValueBlob Failed to allocate memory for "
                                "blob. Failed to insert "
                                    << field.key << " in to event.");
            }
            return;
        }
        case RecordPlan::Kind::none:
            break;
    }
    // Logs why the value is not added.
    setEventValue(e, field.term, bytes, length);
}

// ---------------------------------------------------------------- asynchronous decoder

AsyncNetFlowDecoder::AsyncNetFlowDecoder(log4cplus::Logger logger, std::uint32_t queue_size)
    : NetFlowDecoder(std::move(logger)),
      m_queue(queue_size, std::chrono::milliseconds(1), std::chrono::milliseconds(100)) {}

AsyncNetFlowDecoder::~AsyncNetFlowDecoder() = default;

bool AsyncNetFlowDecoder::queueData(const std::string&, const FlowDataPtr& data) {
    return m_queue.push(data);
}

void AsyncNetFlowDecoder::start() {
    LOG4CPLUS_DEBUG(m_logger, "AsyncNetFlowDecoder::start");
    m_queue.start(
        [this](const FlowData& item) {
            EventContainer events;
            generateEvents(item.exporter, item.data.get(), item.length, events);
            if (!events.empty() && m_events_out) m_events_out(std::move(events));  // not used again
        },
        m_logger, "AsyncNetFlowDecoder::asyncDecodeData Starting decoder thread",
        "AsyncNetFlowDecoder::asyncDecodeData Exiting decoder thread");
}

void AsyncNetFlowDecoder::stop() {
    LOG4CPLUS_DEBUG(m_logger, "AsyncNetFlowDecoder::stop");
    m_queue.stop();
}
