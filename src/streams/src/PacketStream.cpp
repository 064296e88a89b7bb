#include <marrowfin/streams/FileStore.hpp>
#include <marrowfin/streams/PacketStream.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstring>
#include <iterator>

namespace ferrowind {

namespace {

// An integer member of the entry; 0 when missing or not an integer.
std::int64_t packetStreamInt(yajl_val config, const char* key) {
    const char* path[] = {key, nullptr};
    const yajl_val value = yajl_tree_get(config, path, yajl_t_any);
    return value && YAJL_IS_INTEGER(value) ? static_cast<std::int64_t>(YAJL_GET_INTEGER(value)) : 0;
}

// The first value of a text term up to its first NUL; empty without one.
std::string packetStreamText(const Event& event, Vocabulary::TermRef ref) {
    std::string text;
    if (ref != Vocabulary::UNDEFINED_TERM_REF) event.getBlob(ref, text);
    return text;
}

void packetStreamEmitTrue(YajlGen& gen, const char* key) {
    YajlGen::validateStatus(
        yajl_gen_string(gen.get(), reinterpret_cast<const unsigned char*>(key), std::strlen(key)));
    YajlGen::validateStatus(yajl_gen_bool(gen.get(), 1));
}

}  // namespace

void PacketStream::parseConfig(yajl_val config, const Vocabulary& vocabulary) {
    const std::int64_t previous_enable_time = m_latest_enable_time;
    struct Limit {
        const char* key;
        std::int64_t* member;
    };
    const Limit limits[] = {
        {"absoluteLatestTime", &m_absolute_latest_time}, {"latestEnableTime", &m_latest_enable_time},
        {"maxElapsedTime", &m_max_elapsed_time},         {"maxFlowsCaptured", &m_max_flows},
        {"maxPacketsCaptured", &m_max_packets},          {"maxBytesCaptured", &m_max_bytes}};
    for (const Limit& limit : limits) {
        *limit.member = packetStreamInt(config, limit.key);
        if (*limit.member < 0)
            throw ConfigurationException(std::string(limit.key) + " must not be negative.");
    }
    for (std::size_t i = 2; i < std::size(limits); ++i) {
        if (*limits[i].member > 0 && m_latest_enable_time == 0)
            throw ConfigurationException(std::string(limits[i].key) + " > 0 requires latestEnableTime > 0.");
    }
    const char* only_path[] = {"onlySavePcap", nullptr};
    m_only_save_pcap = YAJL_IS_TRUE(yajl_tree_get(config, only_path, yajl_t_any));
    if (previous_enable_time < m_latest_enable_time) resetStatsExpiry();
    RawEventStream::parseConfig(config, vocabulary);
}

std::size_t PacketStream::process(const EventPtr& event, SerializedEvents& out) {
    if (streamExpired()) return 0;
    updateStatsExpiry(event);
    const std::shared_ptr<const FileStoreSettings> store = FileStore::settings();
    const bool storing = !store->mount_point.empty();
    if (m_only_save_pcap) {
        if (storing) event->m_store_packets.store(1, std::memory_order_release);
        return 0;
    }
    if (storing) {
        event->m_store_packets.store(1, std::memory_order_release);
        if (m_file_server_id_ref != Vocabulary::UNDEFINED_TERM_REF) {
            event->clear(m_file_server_id_ref);
            event->setString(m_file_server_id_ref, store->file_server_id);
        }
    }
    return RawEventStream::process(event, out);
}

void PacketStream::emitExtraEventMembers(JsonWriter& gen, const Event& event) const {
    const std::shared_ptr<const FileStoreSettings> store = FileStore::settings();
    if (store->mount_point.empty()) return;
    gen.key("file_server_id");
    gen.string(store->file_server_id);
    gen.key("capture_bucket_date");
    gen.string(packetStreamText(event, m_capture_bucket_date_ref));
    gen.key("pcapsaved");
    gen.string("T", 1);
}

void PacketStream::updateStatsExpiry(const EventPtr& event) {
    unsigned long bytes = 0;
    if (m_bytes_ref != Vocabulary::UNDEFINED_TERM_REF) {
        const Event::ValuesRange range = event->equal_range(m_bytes_ref);
        if (range.first != range.second) bytes = boost::get<unsigned long>(range.first->value);
    }
    unsigned int cs_packets = 0;
    unsigned int sc_packets = 0;
    if (m_cs_packets_ref != Vocabulary::UNDEFINED_TERM_REF) event->getUInt(m_cs_packets_ref, cs_packets);
    if (m_sc_packets_ref != Vocabulary::UNDEFINED_TERM_REF) event->getUInt(m_sc_packets_ref, sc_packets);
    m_bytes_captured.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    m_packets_captured.fetch_add(static_cast<std::int64_t>(cs_packets) + sc_packets,
                                 std::memory_order_relaxed);
    if (m_max_flows != 0) {
        const std::string flow_id = packetStreamText(*event, m_flow_id_ref);
        if (!flow_id.empty()) {
            std::lock_guard lock(m_mutex);
            m_flows_captured.insert(flow_id);
        }
    }
}

bool PacketStream::streamExpired() const {
    if (m_max_packets != 0 && m_max_packets < m_packets_captured.load(std::memory_order_relaxed)) return true;
    if (m_max_bytes != 0 && m_max_bytes < m_bytes_captured.load(std::memory_order_relaxed)) return true;
    if (m_max_flows != 0) {
        std::lock_guard lock(const_cast<std::mutex&>(m_mutex));
        if (static_cast<std::uint64_t>(m_max_flows) < m_flows_captured.size()) return true;
    }
    return false;
}

void PacketStream::resetStatsExpiry() {
    m_packets_captured.store(0, std::memory_order_relaxed);
    m_bytes_captured.store(0, std::memory_order_relaxed);
    std::lock_guard lock(m_mutex);
    m_flows_captured.clear();
}

std::int64_t PacketStream::getExpirationTime() const {
    const std::int64_t a = m_absolute_latest_time;
    const std::int64_t e = m_latest_enable_time;
    const std::int64_t d = m_max_elapsed_time;
    if (a == 0) return e + d;
    if (e == 0) return a;
    if (d != 0 && e + d <= a) return e + d;
    return a;
}

bool PacketStream::hasExpired(const long& now) const {
    if (m_absolute_latest_time != 0 && now >= m_absolute_latest_time) return true;
    if (m_latest_enable_time != 0 && m_max_elapsed_time != 0 &&
        now - m_latest_enable_time >= m_max_elapsed_time)
        return true;
    return streamExpired();
}

void PacketStream::emitConfig(YajlGen& gen, bool onlySavePcap) const {
    YajlGen::validateStatus(gen.mapOpen());
    packetStreamEmitTrue(gen, "isPacketStream");
    const std::pair<const char*, std::int64_t> limits[] = {
        {"absoluteLatestTime", m_absolute_latest_time}, {"latestEnableTime", m_latest_enable_time},
        {"maxElapsedTime", m_max_elapsed_time},         {"maxFlowsCaptured", m_max_flows},
        {"maxPacketsCaptured", m_max_packets},          {"maxBytesCaptured", m_max_bytes}};
    for (const auto& [key, value] : limits)
        if (value != 0) gen.jsonEmit(key, static_cast<long long>(value));
    if (onlySavePcap) packetStreamEmitTrue(gen, "onlySavePcap");
    emitConfigNoMap(gen);
    YajlGen::validateStatus(gen.mapClose());
}

void PacketStream::copyLimitsTo(PacketStream& other) const {
    other.m_absolute_latest_time = m_absolute_latest_time;
    other.m_latest_enable_time = m_latest_enable_time;
    other.m_max_elapsed_time = m_max_elapsed_time;
    other.m_max_flows = m_max_flows;
    other.m_max_packets = m_max_packets;
    other.m_max_bytes = m_max_bytes;
}

}  // namespace ferrowind
