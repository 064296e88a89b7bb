// NetFlow v5, v9 and IPFIX decoder, its shared template store and the
// mapping of flow elements to vocabulary terms.
#pragma once

#include <netflow/DataDecoder.hpp>

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

// Warnings an exporter can cause with every datagram are written once per
// exporter and reason per interval; the next line counts those left out.
class ExporterWarnings {
public:
    static constexpr std::int64_t INTERVAL_SECONDS = 60;
    // Exporters followed at once; past them the table starts afresh.
    static constexpr std::size_t MAX_KEYS = 4096;
    enum Reason : std::uint8_t { UNKNOWN_TEMPLATE, ZERO_LENGTH_FIELD, BAD_TEMPLATE, REASONS };

    // True when a line is due now; `left_out` is then the number of lines
    // left out since the last one.
    bool due(const std::string& exporter, Reason reason, std::int64_t now, std::uint64_t& left_out);

private:
    struct State {
        std::int64_t next = 0;
        std::uint64_t left_out = 0;
    };
    std::unordered_map<std::string, std::array<State, REASONS>> m_states;
};

class NetFlowDecoder : public DataDecoder {
public:
    static constexpr std::uint32_t CISCO_PEN = 9;
    static constexpr std::uint16_t CISCO_AVC_APP_HOST_ELEMENT_ID = 45003;
    static constexpr std::uint16_t CISCO_AVC_URI_STATS_ELEMENT_ID = 42125;
    static constexpr std::uint16_t CISCO_AVC_QOS_POLICY_ELEMENT_ID = 41000;
    static constexpr std::uint16_t CUSTOM_UNKNOWN_TYPE_ELEMENT_ID = 0;
    // icmpTypeCodeIPv4 and icmpTypeCodeIPv6: type x 256 + code.
    static constexpr std::uint16_t ICMP_TYPE_CODE_ELEMENT_ID = 32;
    static constexpr std::uint16_t ICMP6_TYPE_CODE_ELEMENT_ID = 139;
    static const std::string NETFLOW_IPADDRESS_TYPE;   // "ipaddress"
    static const std::string NETFLOW_MACADDRESS_TYPE;  // "macaddress"
    static constexpr std::size_t NUM_ELEMENT_NAMES = 458;
    static const char* const m_element_names[NUM_ELEMENT_NAMES];
    // Every term this decoder fills, with what it stores there.
    static std::vector<StoredTerm> storedTerms();

    struct netFlowTemplateFieldInfo {
        std::uint16_t elementId = 0;
        std::uint16_t length = 0;  // 65535: variable length
        std::uint32_t enterprise = 0;
        std::uint32_t termRef = 0;
    };
    struct templateInfo {
        std::int64_t timeReceived = 0;
        std::uint32_t minRecordLength = 0;
        std::uint16_t scopeFieldCount = 0;
        std::vector<netFlowTemplateFieldInfo> fields;
    };
    using TemplatePtr = std::shared_ptr<const templateInfo>;

    // The templates of every exporter, shared by all NetFlow decoders. Keyed
    // by exporter text, source id (domain) and template id. Bounded in count
    // and in bytes, per exporter and in total (options templates alike); the
    // template stored or refreshed longest ago goes first, counted.
    class NetFlowTemplateStore {
    public:
        struct Key {
            std::string exporter;
            std::uint32_t domain = 0;
            std::uint16_t templateId = 0;
            bool operator==(const Key& other) const {
                return templateId == other.templateId && domain == other.domain && exporter == other.exporter;
            }
        };
        static constexpr std::size_t DEFAULT_MAX_PER_EXPORTER = 4096;
        static constexpr std::size_t DEFAULT_MAX_TOTAL = 65536;
        static constexpr std::size_t DEFAULT_MAX_BYTES_PER_EXPORTER = 4 * 1024 * 1024;
        static constexpr std::size_t DEFAULT_MAX_BYTES_TOTAL = 64 * 1024 * 1024;
        // Fields of one template at most: real ones hold a few dozen; a
        // template with more is refused.
        static constexpr std::size_t MAX_FIELDS = 512;
        // What a stored template counts against the byte bounds.
        static std::size_t cost(const Key& key, const templateInfo& tpl);

        bool find(const Key& key, TemplatePtr& out) const;
        void insert(const Key& key, TemplatePtr tpl);
        // Removes every template older than the expiry when a sweep is due
        // (at most once per expiry period); returns the number removed.
        std::size_t expireTemplates(std::int64_t now, std::uint32_t expiry);
        std::size_t expireTemplates();
        std::size_t size() const;
        // An IPFIX exporter's start (systemInitTimeMilliseconds), which its
        // up-time elements count from; kept per exporter and domain (the
        // template id of the key is ignored), bounded and expired like templates.
        void setInitTime(const Key& key, std::uint64_t init_ms);
        bool findInitTime(const Key& key, std::uint64_t& init_ms) const;
        std::uint64_t evicted() const { return m_evicted.load(std::memory_order_relaxed); }
        void setLimits(std::size_t per_exporter, std::size_t total,
                       std::size_t bytes_per_exporter = DEFAULT_MAX_BYTES_PER_EXPORTER,
                       std::size_t bytes_total = DEFAULT_MAX_BYTES_TOTAL);
        std::size_t bytes() const;
        void clear();

    private:
        struct KeyHash {
            std::size_t operator()(const Key& key) const;
        };
        struct Entry {
            TemplatePtr tpl;
            std::uint64_t seq;
            std::size_t bytes;
        };
        struct ExporterTemplates {
            std::set<std::uint64_t> seqs;
            std::size_t bytes = 0;
        };
        void eraseNoLock(std::unordered_map<Key, Entry, KeyHash>::iterator it);
        struct InitEntry {
            std::uint64_t initMs;
            std::int64_t timeReceived;
            std::uint64_t seq;
        };

        mutable std::mutex m_mutex;
        std::unordered_map<Key, Entry, KeyHash> m_templates;
        std::map<std::uint64_t, Key> m_order;
        std::unordered_map<std::string, ExporterTemplates> m_by_exporter;
        std::size_t m_bytes = 0;
        std::uint64_t m_seq = 0;
        std::unordered_map<Key, InitEntry, KeyHash> m_init_times;
        std::map<std::uint64_t, Key> m_init_order;
        std::size_t m_max_per_exporter = DEFAULT_MAX_PER_EXPORTER;
        std::size_t m_max_total = DEFAULT_MAX_TOTAL;
        std::size_t m_max_bytes_per_exporter = DEFAULT_MAX_BYTES_PER_EXPORTER;
        std::size_t m_max_bytes_total = DEFAULT_MAX_BYTES_TOTAL;
        std::atomic<std::uint64_t> m_evicted{0};
        std::atomic<std::int64_t> m_last_sweep{static_cast<std::int64_t>(std::time(nullptr))};
    };

    static NetFlowTemplateStore m_template_definitions;
    static std::atomic<std::uint32_t> m_netflow_template_expiry;

    explicit NetFlowDecoder(log4cplus::Logger logger);

    bool generateEvents(const std::string& exporter, const unsigned char* data, std::uint32_t length,
                        ferrowind::EventContainer& events) override;
    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override;
    void emitStats(ferrowind::YajlGen& gen) override;

    bool generateEventsVersion5(const std::string& exporter, const unsigned char* data, std::uint32_t length,
                                ferrowind::EventContainer& events);
    bool generateEventsVersion9(const std::string& exporter, const unsigned char* data, std::uint32_t length,
                                ferrowind::EventContainer& events);
    bool generateEventsVersion10(const std::string& exporter, const unsigned char* data, std::uint32_t length,
                                 ferrowind::EventContainer& events);
    bool decodeTemplate(const std::string& exporter, const unsigned char* header, const unsigned char* body,
                        std::uint32_t length);
    // Walks the template, option-template and data sets of a v9 or IPFIX message from pos.
    void decodeSets(const std::string& exporter, const unsigned char* data, std::uint32_t length,
                    std::uint32_t pos, std::uint32_t maxSets, std::uint16_t templateSetId,
                    std::uint16_t optionTemplateSetId, const char* caller, ferrowind::EventContainer& events);
    bool decodeOptionTemplate(const std::string& exporter, const unsigned char* header,
                              const unsigned char* body, std::uint32_t length);
    bool decodeFlow(const std::string& exporter, const unsigned char* header, std::uint16_t template_id,
                    const unsigned char* body, std::uint32_t length, ferrowind::EventContainer& events);

    // `uptime`: the exporter's up-time at export; none for IPFIX without its start.
    void setEventTimeStamps(ferrowind::Event& event, std::uint32_t secs, std::uint32_t nsecs,
                            std::optional<std::uint32_t> uptime);
    bool setEventTimeStamps(ferrowind::Event& event);
    static std::uint32_t getEventTimeValueUInt32(const ferrowind::Event& event,
                                                 ferrowind::Vocabulary::TermRef ref);
    // The term's first value when it is an unsigned int, none otherwise.
    static std::optional<std::uint32_t> findEventTimeValueUInt32(const ferrowind::Event& event,
                                                                 ferrowind::Vocabulary::TermRef ref);
    static std::uint64_t getEventTimeValueUInt64(const ferrowind::Event& event,
                                                 ferrowind::Vocabulary::TermRef ref);

    ferrowind::Vocabulary::TermRef getElementVocabTerm(std::uint32_t enterprise, std::uint16_t element) const;
    static void getKey(std::uint32_t enterprise, std::uint16_t element, std::string& key);
    void setEventValue(ferrowind::Event& event, ferrowind::Vocabulary::TermRef ref,
                       const unsigned char* bytes, std::uint32_t length);
    bool setEventValueCustom(ferrowind::Event& event, std::uint32_t enterprise, std::uint16_t element,
                             ferrowind::Vocabulary::TermRef ref, const unsigned char* bytes,
                             std::uint32_t length);
    bool setEventValueAppHostType(ferrowind::Event& event, ferrowind::Vocabulary::TermRef ref,
                                  const unsigned char* bytes, std::uint32_t length);
    bool setEventValueAppHost(ferrowind::Event& event, std::uint32_t engine, std::uint32_t selector,
                              std::uint32_t sub_field, const std::string& value);
    bool setEventValueAppHostGeneric(ferrowind::Event& event, ferrowind::Vocabulary::TermRef ref,
                                     std::uint32_t engine, std::uint32_t selector, std::uint32_t sub_field,
                                     const std::string& value);
    bool setEventValueUriStats(ferrowind::Event& event, ferrowind::Vocabulary::TermRef ref,
                               const unsigned char* bytes, std::uint32_t length);
    bool setEventValueApplicationId(ferrowind::Event& event, ferrowind::Vocabulary::TermRef ref,
                                    const unsigned char* bytes, std::uint32_t length);
    bool setEventKeyValueBlob(ferrowind::Event& event, ferrowind::Vocabulary::TermRef ref,
                              const std::string& key, const std::string& value);
    void setConfigCustomProprietaryElements(const ferrowind::Vocabulary& vocabulary);
    void setConfigAppHost(const ferrowind::Vocabulary& vocabulary);

    // Named terms, looked up by setConfig.
    struct Terms {
        ferrowind::Vocabulary::TermRef timeStart, timeEnd, startRel, endRel, epoch, epochEnd, startMs, endMs,
            startUs, endUs, startNs, endNs, obsSec, obsMs, obsUs, obsNs, version, flowSequence, exporterIP,
            engineType, engineId, exporterTime, sysUptime, samplingAlgorithm, samplingInterval,
            observationDomainId, appTag, cIp, sIp, cPort, sPort, protoid, packets, flowBytes, csBytes,
            timeTaken, eventName, cSysnum, sSysnum, inputSnmp, outputSnmp, netflowBytes, tos, tcpFlags,
            srcMask, destMask, nexthop, elements, icmpType, icmpCode;
    };
    const Terms& terms() const { return m_terms; }

    // Off: data records are read value by value, each read-back looked up in
    // the event; the planned reading must give the same events (tests).
    void useRecordPlans(bool on) { m_record_plans = on; }

    // The time terms whose first value a record's time stamps are read from.
    static constexpr unsigned kTimeReads = 14;

private:
    using ElementKey = std::uint64_t;
    static ElementKey elementKey(std::uint32_t enterprise, std::uint16_t element) {
        return (static_cast<std::uint64_t>(enterprise) << 32) | element;
    }
    bool isAddressTerm(ferrowind::Vocabulary::TermRef ref) const;
    bool isMacTerm(ferrowind::Vocabulary::TermRef ref) const;
    void addAddress(ferrowind::Event& event, ferrowind::Vocabulary::TermRef ref, const unsigned char* bytes,
                    std::uint32_t length);
    // Start and end from the export time and the record's up-times.
    // Every up-time value is a valid one, 0 too (a wrap); only an absent one
    // is missing.
    void stampFromUptime(ferrowind::Event& event, std::uint32_t secs, std::uint32_t nsecs,
                         std::optional<std::uint32_t> uptime, std::optional<std::uint32_t> first,
                         std::optional<std::uint32_t> last);
    static void uptimeTimes(std::uint32_t secs, std::uint32_t nsecs, std::optional<std::uint32_t> uptime,
                            std::optional<std::uint32_t> first, std::optional<std::uint32_t> last,
                            std::int64_t& start, std::int64_t& end);
    // The values of a v5 record, added in the order of their terms' references
    // (set by setConfig), so that each goes at the end of the event.
    enum class V5Slot : std::uint8_t {
        exporterIP,
        version,
        flowSequence,
        engineType,
        engineId,
        sysUptime,
        exporterTime,
        samplingAlgorithm,
        samplingInterval,
        cIp,
        sIp,
        nexthop,
        cPort,
        sPort,
        netflowBytes,
        flowBytes,
        csBytes,
        packets,
        startRel,
        endRel,
        timeTaken,
        protoid,
        cSysnum,
        sSysnum,
        tcpFlags,
        tos,
        inputSnmp,
        outputSnmp,
        srcMask,
        destMask,
        timeStart,
        timeEnd,
        count
    };
    ferrowind::Vocabulary::TermRef v5SlotTerm(V5Slot slot) const;
    void orderV5Slots();
    bool decodeTemplateSet(const std::string& exporter, const unsigned char* header,
                           const unsigned char* body, std::uint32_t length, bool options);

    // " (N more since the last such line)" when lines were left out.
    static std::string leftOutText(std::uint64_t left_out);

    ExporterWarnings m_warnings;
    std::shared_ptr<const ferrowind::Vocabulary> m_vocabulary;
    Terms m_terms{};
    std::vector<ferrowind::Vocabulary::TermRef> m_address_terms;
    std::vector<ferrowind::Vocabulary::TermRef> m_mac_terms;
    std::unordered_map<ElementKey, std::string> m_element_map;
    std::unordered_map<ferrowind::Vocabulary::TermRef, std::string> m_term_types;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::string> m_app_host_map;
    ferrowind::Vocabulary::TermRef m_scope_terms[6] = {};
    std::vector<V5Slot> m_v5_order;

    // How the records of one template become events with each value added
    // at the end: the template's fields (0 to n-1) and the values every
    // record gets (n + one of the constants), in the order of their terms.
    // Where the record-by-record reader reads a value back from the event
    // (a term's first value, or whether the term has one yet), the plan
    // knows which slots may hold it, so each record's values are found
    // without a look-up in the event.
    struct RecordPlan {
        enum : std::uint32_t {
            eventName,
            sysUptime,
            version,
            exporterIP,
            domain,
            flowSequence,
            exporterTime,
            timeStart,
            timeEnd,
            flowBytes,
            csBytes
        };
        // How a field's value is added: by the type of its term, or as
        // "key : hex" for an element without one.
        enum class Kind : std::uint8_t { uint32, uint64, text, unmapped, none };
        struct Field {
            Kind kind = Kind::none;
            bool address = false;
            bool mac = false;
            ferrowind::Vocabulary::TermRef term = ferrowind::Vocabulary::UNDEFINED_TERM_REF;
            std::string key;  // of an unmapped element
        };
        std::uint16_t forVersion = 0;
        bool usable = true;
        // Which looked-up terms a record of this template can hold at all.
        bool mayHaveTimes = false, mayHaveUptimes = false, mayHaveVersion = false, mayHaveExporter = false,
             mayHaveDomain = false;
        std::vector<Field> fields;
        std::vector<std::uint32_t> order;
        // The slots that can hold the first value of each time term (up to
        // the export time), and those made before the version, exporter and
        // domain with the same term, in the order they are made.
        std::vector<std::uint32_t> timeReads[kTimeReads];
        std::vector<std::uint32_t> before[3];
        // Whether any slot can hold an absolute time at all.
        bool absoluteTimes = false;
    };
    struct DataRecordContext {
        const std::string& exporter;
        const std::string& exportText;
        const char* eventName;
        std::uint16_t version;
        std::uint16_t templateId;
        std::uint32_t domain, sequence, uptime, secs;
        bool haveUptime;  // false for IPFIX without the exporter's start
    };
    struct FieldSpan {
        const unsigned char* value = nullptr;
        std::uint32_t length = 0;
    };
    static constexpr std::size_t kMaxPlans = 64;
    const RecordPlan& recordPlan(const TemplatePtr& tpl, std::uint16_t version);
    // The records of a data set through the template's plan.
    void decodeRecordsInOrder(const RecordPlan& plan, const TemplatePtr& tpl,
                              const DataRecordContext& context, const unsigned char* body,
                              std::uint32_t length, ferrowind::EventContainer& events);
    void addPlannedField(ferrowind::Event& event, const RecordPlan::Field& field, const unsigned char* bytes,
                         std::uint32_t length);
    void addTextValue(ferrowind::Event& event, ferrowind::Vocabulary::TermRef ref, bool address, bool mac,
                      const unsigned char* bytes, std::uint32_t length);
    const std::string& cachedExportText(std::uint32_t secs, std::uint32_t nsecs);

    std::vector<std::pair<TemplatePtr, RecordPlan>> m_plans;
    std::vector<FieldSpan> m_spans;
    std::string m_export_text;
    std::uint32_t m_export_secs = 0;
    std::uint32_t m_export_nsecs = 0;
    bool m_record_plans = true;
};

class AsyncNetFlowDecoder : public NetFlowDecoder {
public:
    AsyncNetFlowDecoder(log4cplus::Logger logger, std::uint32_t queue_size);
    ~AsyncNetFlowDecoder() override;

    bool queueData(const std::string& exporter, const FlowDataPtr& data) override;
    bool isBusy() override { return m_queue.isBusy(); }
    void start() override;
    void stop() override;

private:
    DecoderQueue m_queue;
};
