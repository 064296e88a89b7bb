// The stream kind "agg_event": events grouped by the values of the key fields
// into buckets, each keeping running statistics of the aggregated fields, and
// written as one aggregated event per bucket when a time window closes.
#pragma once

#include <marrowfin/streams/SerializedEvent.hpp>
#include <marrowfin/streams/Stream.hpp>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/variant.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ferrowind {

class AggEventStream : public Stream {
public:
    using KeyValue = boost::variant<Blob, long long>;
    // One element per key field, then one per content-extraction field.
    using BucketKey = std::vector<KeyValue>;

    // Which accumulators an aggregated field keeps.
    struct FieldAggSettings : Stream::AggSettings {
        bool m_need_sum = false;
        bool m_need_sumsq = false;
        bool m_need_min = false;
        bool m_need_max = false;
        bool m_need_int_table = false;
        bool m_need_blob_table = false;
        // Derived at output only when asked for.
        bool m_want_mode = false;
        bool m_want_median = false;
    };

    // Distinct-value tables stop taking new values at this size.
    static constexpr std::size_t MAX_TABLE_ENTRIES = 1000;
    // Buckets one window may hold; events of further keys are counted and dropped.
    static constexpr std::uint64_t DEFAULT_MAX_BUCKETS = 100000;

    // The running statistics of one aggregated field in one bucket, or (without
    // a field) the bucket's event count.
    struct AggValues {
        void initAccumulatorSettings(const std::shared_ptr<Field>& field);
        // One observation.
        void addInt(long long value);
        void addBlob(const Blob& value);
        // Adds the single observation held in `one` (its value or its blob).
        AggValues& operator+=(const AggValues& one);

        void computeDerivedStats(long long n);
        void computeIntMode();
        void computeBlobMode();
        void computeMedian(long long n);

        std::shared_ptr<Field> m_field;
        const FieldAggSettings* m_settings = nullptr;  // owned by m_field
        long long m_value = 0;
        Blob m_blob;
        std::uint64_t m_count = 0;
        long long m_sum = 0;
        long long m_sumsq = 0;
        long long m_min = 0;
        long long m_max = 0;
        double m_mean = 0;
        double m_var = 0;
        double m_varp = 0;
        double m_stdev = 0;
        double m_stdevp = 0;
        std::map<long long, long long> m_int_counts;
        std::map<Blob, long long> m_blob_counts;
        std::uint64_t m_dc = 0;
        long long m_int_mode = 0;
        Blob m_blob_mode;
        long long m_median = 0;
    };

    using EmitFunction = std::function<void(YajlGen&, const AggValues&)>;
    // Whether a goes before b in a top-N selection.
    using CompareFunction = std::function<bool(const AggValues&, const AggValues&)>;

    struct AggFunc {
        EmitFunction m_emit;
        CompareFunction m_compare;
        std::set<std::string> m_requires;  // "sum", "sumsq", "min", "max", "table"
        bool m_sortable = true;            // false: its comparison cannot order buckets
    };

    using Buckets = std::map<BucketKey, std::vector<AggValues>>;

    // One closed window waiting to be written.
    struct Cohort {
        std::shared_ptr<Buckets> m_buckets;
        boost::posix_time::ptime m_time;
        std::uint64_t m_dropped = 0;  // events that found the window full
    };

    // The function table, built once on first use and read-only afterwards.
    static const std::map<std::string, AggFunc>& aggFunctions();

    explicit AggEventStream(bool agg_output_flag = false);
    ~AggEventStream() override;

    void parseConfig(yajl_val config, const Vocabulary& vocabulary) override;
    std::size_t pop(SerializedEvents& out) override;
    std::size_t popAll(SerializedEvents& out) override;
    void emitConfigExtraNoMap(YajlGen& gen) const override;
    std::size_t process(const EventPtr& event, SerializedEvents& out) override;
    const char* getType() const override { return "agg_event"; }
    std::size_t flushCache(SerializedEvents& out) override;

    virtual void emitAggFields(YajlGen& gen, const std::vector<AggValues>& records) const;
    virtual void aggregateValues(std::vector<AggValues>& slots, const Event& event);

    void extractAggKeys(BucketKey& key, const Event& event) const;
    // The key value of one term (its first value in the event).
    static void getFieldValue(KeyValue& out, const Event& event, const Vocabulary::Term& term);
    static void emitFieldValue(YajlGen& gen, const char* name, const KeyValue& value,
                               const Vocabulary::Term& term);

    std::uint32_t getTopLimit() const { return m_top_limit; }
    const std::string& getTopSortBy() const { return m_top_sort_by; }
    std::uint32_t getSortIndex() const { return m_sort_index; }
    std::uint64_t getMaxBuckets() const { return m_max_buckets; }
    bool followsEventTime() const { return m_agg_output_flag; }
    // Events not aggregated because their window already held the maximum of buckets.
    std::uint64_t getDroppedEvents() const { return m_dropped_total.load(std::memory_order_relaxed); }

protected:
    void emitStatsExtra(YajlGen& gen) const override;

private:
    // Under m_mutex.
    void aggregateLocked(const BucketKey& key, const Event& event);
    void swapOutHotBucketsLocked(const boost::posix_time::ptime& time);
    void advanceWindowLocked(const boost::posix_time::ptime& event_time);

    std::size_t serializeBuckets(SerializedEvents& out, Buckets& buckets,
                                 const boost::posix_time::ptime& time, std::uint64_t dropped);
    void emitAggBucket(YajlGen& gen, const BucketKey& key, const std::vector<AggValues>& records,
                       const boost::posix_time::ptime& time, SerializedEvents& out) const;
    void emitCustomFields(YajlGen& gen, const BucketKey& key, const std::vector<AggValues>& records) const;
    void selectSortFunction();

    std::uint32_t m_sort_index = 0;
    CompareFunction m_sort_compare;
    Buckets m_hot_buckets;
    std::deque<std::shared_ptr<Cohort>> m_cohorts;
    bool m_agg_output_flag = false;
    boost::posix_time::ptime m_window_end;
    std::uint32_t m_top_limit = 0;
    std::string m_top_sort_by;
    std::uint64_t m_max_buckets = DEFAULT_MAX_BUCKETS;
    bool m_max_buckets_set = false;
    std::uint64_t m_window_dropped = 0;  // under m_mutex
    std::atomic<std::uint64_t> m_dropped_total{0};
};

}  // namespace ferrowind
