#include <marrowfin/streams/AggEventStream.hpp>

#include <ferrowind/TimeFacet.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace ferrowind {

namespace {

void aggEmitKey(YajlGen& gen, const char* name, std::size_t length) {
    YajlGen::validateStatus(yajl_gen_string(gen.get(), reinterpret_cast<const unsigned char*>(name), length));
}

void aggEmitKey(YajlGen& gen, const char* name) { aggEmitKey(gen, name, std::strlen(name)); }

void aggEmitInt(YajlGen& gen, long long value) {
    YajlGen::validateStatus(yajl_gen_integer(gen.get(), value));
}

void aggEmitUInt(YajlGen& gen, std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    YajlGen::validateStatus(
        yajl_gen_number(gen.get(), digits, static_cast<std::size_t>(result.ptr - digits)));
}

void aggEmitBlob(YajlGen& gen, const Blob& blob) {
    YajlGen::validateStatus(
        yajl_gen_string(gen.get(), reinterpret_cast<const unsigned char*>(blob.get()), blob.size()));
}

// A result that is not a number (no values, rounding below zero) is null:
// JSON has no NaN, and failing the document would lose the whole window.
void aggEmitDouble(YajlGen& gen, double value) {
    if (!std::isfinite(value)) {
        YajlGen::validateStatus(yajl_gen_null(gen.get()));
        return;
    }
    Stream::emitDouble(gen, value);
}

// Sums wrap like the 64-bit two's-complement counters they are.
long long aggWrapAdd(long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
}

long long aggWrapSquare(long long v) {
    const auto u = static_cast<unsigned long long>(v);
    return static_cast<long long>(u * u);
}

// A floating key toward zero; NaN and values beyond the range cannot be
// converted as they are.
long long aggTruncate(long double value) {
    if (std::isnan(value)) return 0;
    if (value >= 0x1p63L) return LLONG_MAX;
    if (value <= -0x1p63L) return LLONG_MIN;
    return static_cast<long long>(value);
}

// Greater first; a result that is not a number goes after every number, so
// the ordering stays strict and weak.
bool aggDoubleBefore(double a, double b) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a > b;
}

bool aggIsText(const Vocabulary::Term& term) { return Vocabulary::isTextType(term.type); }

std::map<std::string, AggEventStream::AggFunc> aggBuildFunctions() {
    using V = AggEventStream::AggValues;
    using F = AggEventStream::AggFunc;
    std::map<std::string, F> table;
    auto integer = [](long long V::*member) {
        return [member](YajlGen& gen, const V& r) { aggEmitInt(gen, r.*member); };
    };
    auto number = [](double V::*member) {
        return [member](YajlGen& gen, const V& r) { aggEmitDouble(gen, r.*member); };
    };
    auto greater = [](long long V::*member) {
        return [member](const V& a, const V& b) { return a.*member > b.*member; };
    };
    auto greaterDouble = [](double V::*member) {
        return [member](const V& a, const V& b) { return aggDoubleBefore(a.*member, b.*member); };
    };
    auto refuse = [](const char* what) {
        return [what](const V&, const V&) -> bool { throw Stream::AggTypeException(what); };
    };
    table["sum"] = F{integer(&V::m_sum), greater(&V::m_sum), {"sum"}, true};
    table["sumsq"] = F{integer(&V::m_sumsq), greater(&V::m_sumsq), {"sumsq"}, true};
    table["min"] = F{integer(&V::m_min), greater(&V::m_min), {"min"}, true};
    table["max"] = F{integer(&V::m_max), greater(&V::m_max), {"max"}, true};
    table["mean"] = F{number(&V::m_mean), greaterDouble(&V::m_mean), {"sum"}, true};
    table["var"] = F{number(&V::m_var), greaterDouble(&V::m_var), {"sum", "sumsq"}, true};
    table["varp"] = F{number(&V::m_varp), greaterDouble(&V::m_varp), {"sum", "sumsq"}, true};
    table["stdev"] = F{number(&V::m_stdev), greaterDouble(&V::m_var), {"sum", "sumsq"}, true};
    table["stdevp"] = F{number(&V::m_stdevp), greaterDouble(&V::m_varp), {"sum", "sumsq"}, true};
    table["dc"] = F{[](YajlGen& gen, const V& r) { aggEmitUInt(gen, r.m_dc); },
                    [](const V& a, const V& b) { return a.m_dc > b.m_dc; },
                    {"table"},
                    true};
    table["mode"] = F{[](YajlGen& gen, const V& r) {
                          if (!r.m_int_counts.empty()) {
                              aggEmitInt(gen, r.m_int_mode);
                          } else {
                              aggEmitBlob(gen, r.m_blob_mode);
                          }
                      },
                      refuse("Uninitialized"),
                      {"table"},
                      true};
    table["values"] = F{[](YajlGen& gen, const V& r) {
                            YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
                            if (!r.m_int_counts.empty()) {
                                for (const auto& entry : r.m_int_counts) aggEmitInt(gen, entry.first);
                            } else {
                                for (const auto& entry : r.m_blob_counts) aggEmitBlob(gen, entry.first);
                            }
                            YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
                        },
                        refuse("NotAllowed"),
                        {"table"},
                        false};
    table["median"] = F{integer(&V::m_median), greater(&V::m_median), {"table"}, true};
    return table;
}

bool aggCompareCount(const AggEventStream::AggValues& a, const AggEventStream::AggValues& b) {
    return a.m_count > b.m_count;
}

}  // namespace

const std::map<std::string, AggEventStream::AggFunc>& AggEventStream::aggFunctions() {
    static const std::map<std::string, AggFunc> table = aggBuildFunctions();
    return table;
}

// ---- accumulators ------------------------------------------------------------

void AggEventStream::AggValues::initAccumulatorSettings(const std::shared_ptr<Field>& field) {
    m_field = field;
    m_settings = field ? dynamic_cast<const FieldAggSettings*>(field->m_agg_settings.get()) : nullptr;
    m_count = 0;
    if (!m_settings) return;
    if (m_settings->m_need_sum) m_sum = 0;
    if (m_settings->m_need_sumsq) m_sumsq = 0;
    if (m_settings->m_need_min) m_min = LLONG_MAX;
    if (m_settings->m_need_max) m_max = LLONG_MIN;
}

void AggEventStream::AggValues::addInt(long long v) {
    if (const FieldAggSettings* s = m_settings) {
        if (s->m_need_sum) m_sum = aggWrapAdd(m_sum, v);
        if (s->m_need_sumsq) m_sumsq = aggWrapAdd(m_sumsq, aggWrapSquare(v));
        if (s->m_need_min && v <= m_min) m_min = v;
        if (s->m_need_max && v >= m_max) m_max = v;
        if (s->m_need_int_table) {
            if (m_int_counts.size() < MAX_TABLE_ENTRIES) {
                ++m_int_counts[v];
            } else {
                const auto found = m_int_counts.find(v);
                if (found != m_int_counts.end()) ++found->second;
            }
        }
    }
    ++m_count;
}

void AggEventStream::AggValues::addBlob(const Blob& t) {
    if (const FieldAggSettings* s = m_settings) {
        if (s->m_need_blob_table) {
            if (m_blob_counts.size() < MAX_TABLE_ENTRIES) {
                ++m_blob_counts[t];
            } else {
                const auto found = m_blob_counts.find(t);
                if (found != m_blob_counts.end()) ++found->second;
            }
        }
    }
    ++m_count;
}

AggEventStream::AggValues& AggEventStream::AggValues::operator+=(const AggValues& one) {
    if (!m_field) {
        ++m_count;
    } else if (aggIsText(m_field->m_term)) {
        addBlob(one.m_blob);
    } else {
        addInt(one.m_value);
    }
    return *this;
}

void AggEventStream::AggValues::computeDerivedStats(long long n) {
    const FieldAggSettings* s = m_settings;
    if (!m_field || !s) return;
    if (s->m_need_int_table) {
        m_dc = m_int_counts.size();
        if (s->m_want_mode) computeIntMode();
        if (s->m_want_median) computeMedian(n);
    } else if (s->m_need_blob_table) {
        m_dc = m_blob_counts.size();
        if (s->m_want_mode) computeBlobMode();
    }
    if (!s->m_need_sum) return;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double count = static_cast<double>(n);
    m_mean = n > 0 ? static_cast<double>(m_sum) / count : nan;
    if (!s->m_need_sumsq) return;
    const double m = m_mean;
    m_var = n > 0 ? static_cast<double>(m_sumsq) / count - m * m : nan;
    if (n == 1) {
        m_varp = 0;
    } else if (n > 1) {
        m_varp = (static_cast<double>(m_sumsq) - m * m * count) / static_cast<double>(n - 1);
    } else {
        m_varp = nan;
    }
    // A variance that rounding took below zero has no root: NaN, written as null.
    m_stdev = std::sqrt(m_var);
    m_stdevp = std::sqrt(m_varp);
}

void AggEventStream::AggValues::computeIntMode() {
    long long best = LLONG_MIN;
    for (const auto& [value, occurrences] : m_int_counts) {
        if (occurrences > best) {
            best = occurrences;
            m_int_mode = value;
        }
    }
}

void AggEventStream::AggValues::computeBlobMode() {
    long long best = LLONG_MIN;
    for (const auto& [value, occurrences] : m_blob_counts) {
        if (occurrences > best) {
            best = occurrences;
            m_blob_mode = value;
        }
    }
}

void AggEventStream::AggValues::computeMedian(long long n) {
    long long target = (n + 1) / 2;
    if (m_int_counts.size() == MAX_TABLE_ENTRIES) {
        // Values that did not fit in the table are left out.
        long long recorded = 0;
        for (const auto& entry : m_int_counts) recorded += entry.second;
        target = (recorded + 1) / 2;
    }
    long long running = 0;
    for (const auto& [value, occurrences] : m_int_counts) {
        running += occurrences;
        if (running >= target) {
            m_median = value;
            return;
        }
    }
}

// ---- configuration -------------------------------------------------------------

AggEventStream::AggEventStream(bool agg_output_flag) : m_agg_output_flag(agg_output_flag) {}

AggEventStream::~AggEventStream() = default;

void AggEventStream::parseConfig(yajl_val config, const Vocabulary& vocabulary) {
    Stream::parseConfig(config, vocabulary);
    const auto& functions = aggFunctions();
    for (const FieldPtr& field : m_value_fields) {
        if (field->m_agg_functions.empty()) throw AggTypeException("Empty list");
        const bool text = aggIsText(field->m_term);
        auto settings = std::make_shared<FieldAggSettings>();
        bool table = false;
        for (const std::string& name : field->m_agg_functions) {
            const auto found = functions.find(name);
            if (found == functions.end())
                throw AggTypeException("Unknown aggregation function \"" + name + "\"");
            const std::set<std::string>& needs = found->second.m_requires;
            const bool numeric_only =
                needs.count("sum") || needs.count("sumsq") || needs.count("min") || needs.count("max");
            if (text && (numeric_only || name == "median")) {
                throw AggTypeException("Aggregation function \"" + name +
                                       "\" cannot be used with string terms.");
            }
            settings->m_need_sum |= needs.count("sum") != 0;
            settings->m_need_sumsq |= needs.count("sumsq") != 0;
            settings->m_need_min |= needs.count("min") != 0;
            settings->m_need_max |= needs.count("max") != 0;
            table |= needs.count("table") != 0;
            settings->m_want_mode |= name == "mode";
            settings->m_want_median |= name == "median";
        }
        if (table) (text ? settings->m_need_blob_table : settings->m_need_int_table) = true;
        field->m_agg_settings = settings;
    }
    if (m_event_type_term.ref == Vocabulary::UNDEFINED_TERM_REF) throw EventTypeRequiredException();

    const char* limit_path[] = {"extras", "topLimit", nullptr};
    const yajl_val limit = yajl_tree_get(config, limit_path, yajl_t_any);
    m_top_limit = YAJL_IS_INTEGER(limit) ? static_cast<std::uint32_t>(YAJL_GET_INTEGER(limit)) : 0;
    const char* sort_path[] = {"extras", "topSortBy", nullptr};
    const yajl_val sort = yajl_tree_get(config, sort_path, yajl_t_any);
    m_top_sort_by = YAJL_IS_STRING(sort) && YAJL_GET_STRING(sort) ? YAJL_GET_STRING(sort) : "";
    const char* buckets_path[] = {"extras", "maxBuckets", nullptr};
    const yajl_val buckets = yajl_tree_get(config, buckets_path, yajl_t_any);
    m_max_buckets_set = YAJL_IS_INTEGER(buckets) && YAJL_GET_INTEGER(buckets) > 0;
    m_max_buckets =
        m_max_buckets_set ? static_cast<std::uint64_t>(YAJL_GET_INTEGER(buckets)) : DEFAULT_MAX_BUCKETS;

    selectSortFunction();
}

void AggEventStream::selectSortFunction() {
    const std::uint32_t count_slot = static_cast<std::uint32_t>(m_value_fields.size());
    if (m_top_sort_by.empty()) {
        m_top_limit = 0;
        return;
    }
    if (m_top_sort_by == "count") {
        m_sort_index = count_slot;
        m_sort_compare = aggCompareCount;
        return;
    }
    auto findField = [this](const std::string& name) -> std::ptrdiff_t {
        for (std::size_t i = 0; i < m_value_fields.size(); ++i) {
            if (m_value_fields[i]->m_name == name) return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    };
    const auto& functions = aggFunctions();
    static const boost::regex function_of_field("(.+)\\((.+)\\)");
    boost::smatch match;
    if (boost::regex_match(m_top_sort_by, match, function_of_field)) {
        const std::string function = match[1].str();
        const std::string name = match[2].str();
        const std::ptrdiff_t position = findField(name);
        if (position < 0) throw Exception("Unknown field name \"" + name + "\"");
        const Field& field = *m_value_fields[static_cast<std::size_t>(position)];
        if (field.m_agg_type == AGGREGATED) m_sort_index = static_cast<std::uint32_t>(position);
        if (function == "mode") {
            if (aggIsText(field.m_term)) {
                m_sort_compare = [](const AggValues& a, const AggValues& b) {
                    return a.m_blob_mode < b.m_blob_mode;
                };
            } else {
                m_sort_compare = [](const AggValues& a, const AggValues& b) {
                    return a.m_int_mode > b.m_int_mode;
                };
            }
            return;
        }
        const auto found = functions.find(function);
        if (found == functions.end()) {
            throw Exception("Unknown aggregation function \"" + function + "\" in sort field \"" +
                            m_top_sort_by + "\"");
        }
        if (!found->second.m_sortable) {
            // Lists have no order; the top buckets are still worth writing.
            LOG4CPLUS_WARN(m_logger, "Stream " << m_id << ": buckets cannot be sorted by " << m_top_sort_by
                                               << "; sorting by count instead");
            m_sort_index = count_slot;
            m_sort_compare = aggCompareCount;
            return;
        }
        m_sort_compare = found->second.m_compare;
        return;
    }
    const std::ptrdiff_t position = findField(m_top_sort_by);
    if (position < 0) throw Exception("Error parsing sort field \"" + m_top_sort_by + "\"");
    LOG4CPLUS_WARN(m_logger,
                   "Received configuration data from an older version of Ondrell App (legacy aggregation "
                   "model); consider upgrading");
    if (m_value_fields[static_cast<std::size_t>(position)]->m_agg_type != AGGREGATED)
        throw AggTypeException("Specified sort field " + m_top_sort_by + " is not aggregated.");
    m_sort_index = static_cast<std::uint32_t>(position);
    m_sort_compare = functions.at("sum").m_compare;
}

void AggEventStream::emitConfigExtraNoMap(YajlGen& gen) const {
    Stream::emitConfigExtraNoMap(gen);
    if (m_top_limit != 0) gen.jsonEmit("topLimit", static_cast<long long>(m_top_limit));
    if (!m_top_sort_by.empty()) gen.jsonEmit("topSortBy", m_top_sort_by);
    if (m_max_buckets_set) {
        aggEmitKey(gen, "maxBuckets");
        aggEmitUInt(gen, m_max_buckets);
    }
}

void AggEventStream::emitStatsExtra(YajlGen& gen) const {
    aggEmitKey(gen, "dropped_events");
    aggEmitUInt(gen, m_dropped_total.load(std::memory_order_relaxed));
}

std::size_t AggEventStream::flushCache(SerializedEvents&) { return 0; }

// ---- aggregation ------------------------------------------------------------------

void AggEventStream::getFieldValue(KeyValue& out, const Event& event, const Vocabulary::Term& term) {
    const Event::ValuesRange range = event.equal_range(term.ref);
    const bool text = aggIsText(term);
    if (range.first == range.second) {
        if (text) {
            out = Blob();
        } else {
            out = 0LL;
        }
        return;
    }
    const ParameterValue& value = range.first->value;
    switch (term.type) {
        case Vocabulary::TYPE_INT8:
        case Vocabulary::TYPE_INT16:
        case Vocabulary::TYPE_INT32:
            out = static_cast<long long>(boost::get<int>(value));
            return;
        case Vocabulary::TYPE_UINT8:
        case Vocabulary::TYPE_UINT16:
        case Vocabulary::TYPE_UINT32:
            out = static_cast<long long>(boost::get<unsigned int>(value));
            return;
        case Vocabulary::TYPE_INT64:
            out = static_cast<long long>(boost::get<long>(value));
            return;
        case Vocabulary::TYPE_UINT64:
            out = static_cast<long long>(boost::get<unsigned long>(value));
            return;
        case Vocabulary::TYPE_FLOAT:
            out = aggTruncate(boost::get<float>(value));
            return;
        case Vocabulary::TYPE_DOUBLE:
            out = aggTruncate(boost::get<double>(value));
            return;
        case Vocabulary::TYPE_LONG_DOUBLE:
            out = aggTruncate(boost::get<long double>(value));
            return;
        default:
            break;
    }
    if (text) {
        out = boost::get<Blob>(value);
    } else {
        out = 0LL;
    }
}

void AggEventStream::extractAggKeys(BucketKey& key, const Event& event) const {
    key.clear();
    for (const FieldPtr& field : m_key_fields) {
        key.emplace_back();
        getFieldValue(key.back(), event, field->m_term);
    }
    if (m_content_fields.empty()) return;
    std::vector<std::string> values;
    for (const FieldPtr& field : m_content_fields) {
        values.clear();
        contentExtractionValues(event, *field, values, false);
        if (values.empty()) {
            key.emplace_back(Blob());
        } else {
            key.emplace_back(Blob(event.getAllocator(), values.front().data(), values.front().size()));
        }
    }
}

void AggEventStream::aggregateValues(std::vector<AggValues>& slots, const Event& event) {
    for (std::size_t i = 0; i < m_value_fields.size(); ++i) {
        const Field& field = *m_value_fields[i];
        if (field.m_agg_type != AGGREGATED) continue;
        AggValues& slot = slots[i];
        const Event::ValuesRange range = event.equal_range(field.m_term.ref);
        for (auto it = range.first; it != range.second; ++it) {
            switch (field.m_term.type) {
                case Vocabulary::TYPE_INT8:
                case Vocabulary::TYPE_INT16:
                case Vocabulary::TYPE_INT32:
                    slot.addInt(boost::get<int>(it->value));
                    break;
                case Vocabulary::TYPE_UINT8:
                case Vocabulary::TYPE_UINT16:
                case Vocabulary::TYPE_UINT32:
                    slot.addInt(static_cast<long long>(boost::get<unsigned int>(it->value)));
                    break;
                case Vocabulary::TYPE_INT64:
                    slot.addInt(boost::get<long>(it->value));
                    break;
                case Vocabulary::TYPE_UINT64:
                    slot.addInt(static_cast<long long>(boost::get<unsigned long>(it->value)));
                    break;
                default:
                    if (aggIsText(field.m_term)) slot.addBlob(boost::get<Blob>(it->value));
                    break;
            }
        }
    }
    ++slots[m_value_fields.size()].m_count;
}

void AggEventStream::aggregateLocked(const BucketKey& key, const Event& event) {
    auto found = m_hot_buckets.lower_bound(key);
    if (found != m_hot_buckets.end() && !(key < found->first)) {
        aggregateValues(found->second, event);
        return;
    }
    if (m_hot_buckets.size() >= m_max_buckets) {
        ++m_window_dropped;
        m_dropped_total.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::vector<AggValues> slots(m_value_fields.size() + 1);
    for (std::size_t i = 0; i < m_value_fields.size(); ++i)
        slots[i].initAccumulatorSettings(m_value_fields[i]);
    aggregateValues(slots, event);
    m_hot_buckets.emplace_hint(found, key, std::move(slots));
    m_count.store(m_hot_buckets.size(), std::memory_order_relaxed);
}

std::size_t AggEventStream::process(const EventPtr& event, SerializedEvents&) {
    boost::posix_time::ptime event_time;
    if (m_agg_output_flag) {
        // A time that is not a time leaves here, before anything is aggregated.
        if (!event->getDateTime(m_end_time_term.ref, event_time) || event_time.is_special())
            event_time = boost::posix_time::microsec_clock::universal_time();
    }
    // Keys are read outside the lock; one buffer per thread saves an allocation per event.
    thread_local BucketKey key;
    struct KeyRelease {
        BucketKey& key;
        ~KeyRelease() { key.clear(); }  // the key shares event text: let it go with the event
    } release{key};
    extractAggKeys(key, *event);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_agg_output_flag) advanceWindowLocked(event_time);
    aggregateLocked(key, *event);
    return 0;
}

// ---- windows and output ----------------------------------------------------------

void AggEventStream::advanceWindowLocked(const boost::posix_time::ptime& t) {
    const std::int64_t interval_us = static_cast<std::int64_t>(m_interval) * 1'000'000;
    if (m_window_end.is_not_a_date_time()) m_window_end = t + boost::posix_time::microseconds(interval_us);
    if (t < m_window_end) return;
    swapOutHotBucketsLocked(m_window_end);
    // Jump straight to the window holding t: a far-off time must not mean a long walk.
    const std::int64_t steps = (t - m_window_end).total_microseconds() / interval_us + 1;
    m_window_end += boost::posix_time::microseconds(steps * interval_us);
}

void AggEventStream::swapOutHotBucketsLocked(const boost::posix_time::ptime& time) {
    if (m_hot_buckets.empty()) return;
    auto cohort = std::make_shared<Cohort>();
    cohort->m_buckets = std::make_shared<Buckets>();
    cohort->m_buckets->swap(m_hot_buckets);
    cohort->m_time = time;
    cohort->m_dropped = m_window_dropped;
    m_window_dropped = 0;
    m_count.store(0, std::memory_order_relaxed);
    m_cohorts.push_back(std::move(cohort));
}

std::size_t AggEventStream::pop(SerializedEvents& out) {
    if (m_agg_output_flag) {
        std::size_t result = 0;
        for (;;) {
            std::shared_ptr<Cohort> cohort;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_cohorts.empty()) break;
                cohort = std::move(m_cohorts.front());
                m_cohorts.pop_front();
            }
            result = serializeBuckets(out, *cohort->m_buckets, cohort->m_time, cohort->m_dropped);
        }
        return result;
    }
    Buckets buckets;
    boost::posix_time::ptime now;
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_hot_buckets.empty()) return 0;
        buckets.swap(m_hot_buckets);
        now = boost::posix_time::microsec_clock::universal_time();
        setLastFlush(now);
        m_count.store(0, std::memory_order_relaxed);
        dropped = m_window_dropped;
        m_window_dropped = 0;
    }
    return serializeBuckets(out, buckets, now, dropped);
}

std::size_t AggEventStream::popAll(SerializedEvents& out) {
    if (m_agg_output_flag) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_hot_buckets.empty()) {
            swapOutHotBucketsLocked(m_window_end);
            // Late events after this flush start the next window, so no two
            // written windows carry the same stamp.
            m_window_end += boost::posix_time::seconds(m_interval);
        }
    }
    return pop(out);
}

std::size_t AggEventStream::serializeBuckets(SerializedEvents& out, Buckets& buckets,
                                             const boost::posix_time::ptime& time, std::uint64_t dropped) {
    if (dropped != 0) {
        LOG4CPLUS_WARN(m_logger, "Stream " << m_id << ": the window ending " << YajlGen::formatTime(time)
                                           << " held its maximum of " << m_max_buckets << " buckets; "
                                           << dropped << " events of further keys were not aggregated");
    }
    for (auto& bucket : buckets) {
        for (AggValues& record : bucket.second)
            record.computeDerivedStats(static_cast<long long>(record.m_count));
    }
    YajlGen gen;
    auto emitOne = [&](const BucketKey& key, const std::vector<AggValues>& records) {
        // A bucket that cannot be written is skipped; the rest of the window still goes out.
        try {
            emitAggBucket(gen, key, records, time, out);
        } catch (const std::exception& e) {
            reportError("aggregated bucket skipped", e.what());
        }
    };
    if (m_top_limit == 0 || m_top_limit >= buckets.size()) {
        for (const auto& bucket : buckets) emitOne(bucket.first, bucket.second);
        return out.size();
    }

    // Top-N: a bounded heap whose front is the worst candidate; ties rank by key order.
    struct Ranked {
        std::size_t order;
        Buckets::const_iterator bucket;
    };
    const std::uint32_t index = m_sort_index;
    const CompareFunction& compare = m_sort_compare;
    auto better = [&](const Ranked& a, const Ranked& b) {
        return compare(a.bucket->second[index], b.bucket->second[index]);
    };
    auto ranksBefore = [&](const Ranked& a, const Ranked& b) {
        if (better(a, b)) return true;
        if (better(b, a)) return false;
        return a.order < b.order;
    };
    std::vector<Ranked> selected;
    selected.reserve(m_top_limit);
    std::size_t order = 0;
    for (auto it = buckets.cbegin(); it != buckets.cend(); ++it, ++order) {
        const Ranked candidate{order, it};
        if (selected.size() < m_top_limit) {
            selected.push_back(candidate);
            std::push_heap(selected.begin(), selected.end(), ranksBefore);
        } else if (better(candidate, selected.front())) {
            std::pop_heap(selected.begin(), selected.end(), ranksBefore);
            selected.back() = candidate;
            std::push_heap(selected.begin(), selected.end(), ranksBefore);
        }
    }
    std::sort(selected.begin(), selected.end(), ranksBefore);
    for (const Ranked& ranked : selected) emitOne(ranked.bucket->first, ranked.bucket->second);
    return out.size();
}

void AggEventStream::emitAggBucket(YajlGen& gen, const BucketKey& key, const std::vector<AggValues>& records,
                                   const boost::posix_time::ptime& time, SerializedEvents& out) const {
    yajl_gen_reset(gen.get(), nullptr);
    yajl_gen_clear(gen.get());
    YajlGen::validateStatus(gen.mapOpen());
    if (m_http_input_format) {
        if (!m_header_meta) {
            emitEnvelopeMembers(gen);
            if (m_agg_output_flag) {
                aggEmitKey(gen, "time");
                aggEmitDouble(gen, TimeFacet::to_epoch_ms(time));
            }
        }
        aggEmitKey(gen, "event");
        YajlGen::validateStatus(gen.mapOpen());
    }
    gen.jsonEmit("endtime", time);
    gen.jsonEmit("timestamp", time);
    emitAggFields(gen, records);
    emitCustomFields(gen, key, records);
    if (m_http_input_format) YajlGen::validateStatus(gen.mapClose());
    YajlGen::validateStatus(gen.mapClose());
    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    YajlGen::validateStatus(yajl_gen_get_buf(gen.get(), &buffer, &length));
    out.emplace_back(time, std::string_view(reinterpret_cast<const char*>(buffer), length));
}

void AggEventStream::emitAggFields(YajlGen& gen, const std::vector<AggValues>& records) const {
    aggEmitKey(gen, "count");
    aggEmitUInt(gen, records.back().m_count);
}

void AggEventStream::emitCustomFields(YajlGen& gen, const BucketKey& key,
                                      const std::vector<AggValues>& records) const {
    std::size_t element = 0;
    for (const FieldPtr& field : m_key_fields)
        emitFieldValue(gen, field->m_name.c_str(), key.at(element++), field->m_term);
    for (const FieldPtr& field : m_content_fields)
        emitFieldValue(gen, field->m_name.c_str(), key.at(element++), field->m_term);
    const auto& functions = aggFunctions();
    std::string name;
    for (std::size_t k = 0; k < m_value_fields.size(); ++k) {
        const Field& field = *m_value_fields[k];
        for (const std::string& function : field.m_agg_functions) {
            name.assign(function).append("(").append(field.m_name).append(")");
            aggEmitKey(gen, name.data(), name.size());
            functions.at(function).m_emit(gen, records[k]);
        }
    }
}

void AggEventStream::emitFieldValue(YajlGen& gen, const char* name, const KeyValue& value,
                                    const Vocabulary::Term& term) {
    aggEmitKey(gen, name);
    if (aggIsText(term)) {
        aggEmitBlob(gen, boost::get<Blob>(value));
    } else {
        aggEmitInt(gen, boost::get<long long>(value));
    }
}

}  // namespace ferrowind
