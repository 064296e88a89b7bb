#include <qosmos/QosmosDpiManager.hpp>

#include <dssl/session.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

std::atomic<qmdpi_engine*> QosmosDpiManager::m_engine{nullptr};
std::atomic<qmdpi_bundle*> QosmosDpiManager::m_bundle{nullptr};
std::vector<qmdpi_worker*> QosmosDpiManager::m_worker_array;
std::atomic<std::size_t> QosmosDpiManager::m_worker_count{0};

namespace qosmos_dpi_detail {

// Serialises start, shutdown and registrations (all on the configuration path).
std::mutex& configMutex() {
    static std::mutex m;
    return m;
}

// The attributes registered with the running engine (under configMutex).
std::set<std::pair<int, int>>& registeredAttributes() {
    static std::set<std::pair<int, int>> attributes;
    return attributes;
}

const char* engineText(int code) {
    const char* text = qmdpi_error_get_string(QosmosDpiManager::bundle(), code);
    return text;
}

template <class... A>
std::string format(const char* pattern, A... args) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

}  // namespace qosmos_dpi_detail

using qosmos_dpi_detail::engineText;

qmdpi_worker* QosmosDpiManager::worker(std::size_t index) {
    return index < m_worker_count.load(std::memory_order_acquire) ? m_worker_array[index] : nullptr;
}

void QosmosDpiManager::initQmdpiEngine(unsigned workers) {
    std::lock_guard lock(qosmos_dpi_detail::configMutex());
    if (m_engine.load() && m_bundle.load()) return;
    qmdpi_engine* engine = nullptr;
    qmdpi_bundle* bundle = nullptr;
    std::vector<qmdpi_worker*> made;
    auto undo = [&] {
        for (qmdpi_worker* w : made) qmdpi_worker_destroy(w);
        if (bundle) qmdpi_bundle_destroy(bundle);
        if (engine) qmdpi_engine_destroy(engine);
    };
    char config[128];
    std::snprintf(config, sizeof config, "injection_mode=stream;nb_workers=%d;nb_flows=%d",
                  static_cast<int>(workers), kMaxFlows);
    engine = qmdpi_engine_create(config);
    if (!engine)
        throw QmdpiException("qmdpi_engine_create", qmdpi_error_get_string(nullptr, qmdpi_error_get()));
    int configured = qmdpi_engine_config_get(engine, "nb_workers");
    if (configured != static_cast<int>(workers)) {
        undo();
        throw QmdpiException(
            qosmos_dpi_detail::format("qmdpi_engine_config_get nb_workers %d not matching proc_count %d",
                                      configured, static_cast<int>(workers)));
    }
    for (unsigned i = 0; i < workers; ++i) {
        qmdpi_worker* w = qmdpi_worker_create(engine);
        if (!w) {
            const char* text = qmdpi_error_get_string(nullptr, qmdpi_error_get());
            std::cerr << "Error creating Qmdpi worker: " << (text ? text : "") << std::endl;
            undo();
            throw QmdpiException("qmdpi_worker_create", text);
        }
        made.push_back(w);
    }
    bundle = qmdpi_bundle_create_from_file(engine, nullptr);
    if (!bundle) {
        const char* text = qmdpi_error_get_string(nullptr, qmdpi_error_get());
        undo();
        throw QmdpiException("qmdpi_bundle_create_from_file", text);
    }
    if (qmdpi_bundle_signature_foreach_permitted(bundle, signature_callback, nullptr) < 0) {
        const char* text = qmdpi_error_get_string(bundle, qmdpi_error_get());
        undo();
        throw QmdpiException("qmdpi_bundle_signature_foreach_permitted", text);
    }
    qmdpi_bundle_signature_disable(bundle, "sharepoint_document");
    int rc = qmdpi_bundle_activate(bundle);
    if (rc < 0) {
        const char* text = qmdpi_error_get_string(bundle, rc);
        undo();
        throw QmdpiException("qmdpi_bundle_activate", text);
    }
    m_worker_array = std::move(made);
    m_worker_count.store(m_worker_array.size(), std::memory_order_release);
    m_bundle.store(bundle, std::memory_order_release);
    m_engine.store(engine, std::memory_order_release);
}

int QosmosDpiManager::signature_callback(qmdpi_bundle* bundle, const qmdpi_signature* signature, void*) {
    int id = qmdpi_signature_id_get(signature);
    if (id >= 3 && id <= 6) return 0;
    const char* name = qmdpi_signature_name_get(signature);
    int rc = qmdpi_bundle_signature_enable(bundle, name);
    if (rc < 0) {
        const char* text = qmdpi_error_get_string(bundle, rc);
        std::cerr << "Error enabling protocol: " << (name ? name : "") << ", error: " << (text ? text : "")
                  << std::endl;
    }
    return rc;
}

void QosmosDpiManager::destroy() {
    std::lock_guard lock(qosmos_dpi_detail::configMutex());
    qmdpi_bundle* bundle = m_bundle.exchange(nullptr);
    qmdpi_engine* engine = m_engine.exchange(nullptr);
    for (qmdpi_worker* w : m_worker_array) {
        if (bundle && qmdpi_bundle_flow_get_count(bundle) > 0) {
            qmdpi_flow* f = qmdpi_bundle_get_gc_head(w, bundle);
            while (f) {
                qmdpi_flow* next = qmdpi_bundle_get_gc_next(f);
                qmdpi_flow_destroy(w, f, nullptr);
                f = next;
            }
        }
        qmdpi_worker_destroy(w);
    }
    m_worker_count.store(0, std::memory_order_release);
    m_worker_array.clear();
    qosmos_dpi_detail::registeredAttributes().clear();
    if (bundle) qmdpi_bundle_destroy(bundle);
    if (engine) qmdpi_engine_destroy(engine);
}

int QosmosDpiManager::regAttrInternal(int protocolId, int attributeId, bool reg) {
    std::lock_guard lock(qosmos_dpi_detail::configMutex());
    qmdpi_bundle* bundle = m_bundle.load();
    QosmosAttrInfo attr;
    attr.worker = worker(0);
    attr.protoId = protocolId;
    attr.attrId = attributeId;
    const char* protocol = getProtoName(attr);
    const char* name = getAttrName(attr);
    int rc = reg ? qmdpi_bundle_attr_register(bundle, protocol, name)
                 : qmdpi_bundle_attr_unregister(bundle, protocol, name);
    if (rc != 0)
        throw QmdpiException(qosmos_dpi_detail::format("qmdpi_bundle_attr_register %d for proto %s attr %s",
                                                       reg ? 1 : 0, protocol, name),
                             engineText(rc));
    if (reg)
        qosmos_dpi_detail::registeredAttributes().emplace(protocolId, attributeId);
    else
        qosmos_dpi_detail::registeredAttributes().erase({protocolId, attributeId});
    return rc;
}

bool QosmosDpiManager::attrRegistered(int protocolId, int attributeId) {
    std::lock_guard lock(qosmos_dpi_detail::configMutex());
    return qosmos_dpi_detail::registeredAttributes().count({protocolId, attributeId}) != 0;
}

QosmosDpiManager::~QosmosDpiManager() {
    // The engine's shutdown walk has already taken the flows when it is gone.
    if (m_flow && !m_offloaded && m_engine.load()) qmdpi_flow_destroy(m_worker, m_flow, nullptr);
}

bool QosmosDpiManager::createFlow(unsigned processor, bool fromClient, const DSSL_Pkt* packet) {
    if (!packet || !packet->ip_hdr) return false;
    m_worker = worker(processor);
    if (!m_worker) return false;
    const std::uint8_t* ip = packet->ip_hdr;
    int l3 = 0, transport = 0;
    const void *source = nullptr, *destination = nullptr;
    if (ip[0] >> 4 == 4) {
        l3 = QMDPI_PROTO_IP;
        transport = ip[9];
        source = ip + 12;
        destination = ip + 16;
    } else if (ip[0] >> 4 == 6) {
        l3 = QMDPI_PROTO_IP6;
        transport = ip[6];
        source = ip + 8;
        destination = ip + 24;
    } else {
        return false;
    }
    int l4 = 0;
    std::uint16_t sport = 0, dport = 0;
    if (transport == 6 && packet->tcp_hdr) {
        l4 = QMDPI_PROTO_TCP;
        sport = PKT_TCP_SPORT(packet);
        dport = PKT_TCP_DPORT(packet);
    } else if (transport == 17 && packet->udp_hdr) {
        l4 = QMDPI_PROTO_UDP;
        sport = PKT_UDP_SPORT(packet);
        dport = PKT_UDP_DPORT(packet);
    } else {
        return false;
    }
    m_flow = fromClient ? qmdpi_flow_create(m_worker, l3, l4, source, sport, destination, dport)
                        : qmdpi_flow_create(m_worker, l3, l4, destination, dport, source, sport);
    return m_flow != nullptr;
}

bool QosmosDpiManager::parsePacketData(unsigned processor, bool fromClient, const DSSL_Pkt* packet,
                                       const char* data, std::size_t length) {
    if (!m_engine.load(std::memory_order_acquire)) return false;
    if (!m_flow && !createFlow(processor, fromClient, packet)) return false;
    if (m_offloaded) return false;
    const timeval* time = packet ? &packet->capture_time : nullptr;
    int rc = qmdpi_worker_pdu_set(m_worker, data, static_cast<int>(length), time, 0, fromClient ? 1 : 2, 0);
    if (rc != 0) {
        const char* text = engineText(rc);
        std::cerr << "Error: qmdpi worker PDU SET failed: " << (text ? text : "") << std::endl;
        throw QmdpiException("qmdpi_worker_pdu_set", text);
    }
    if (packet) {
        const void* l4 = packet->tcp_hdr ? packet->tcp_hdr : packet->udp_hdr;
        rc = qmdpi_worker_pdu_header_set(m_worker, packet->ip_hdr, l4);
        if (rc != 0) {
            const char* text = engineText(rc);
            std::cerr << "Error: qmdpi worker PDU header SET failed: " << (text ? text : "") << std::endl;
            throw QmdpiException("qmdpi_worker_pdu_header_set", text);
        }
    }
    rc = qmdpi_worker_process(m_worker, m_flow, &m_result);
    if (rc < 0) {
        const char* text = engineText(rc);
        std::cerr << "Error: DPI processing failure at packet: " << (text ? text : "") << std::endl;
        m_result = nullptr;
        return false;
    }
    return true;
}

bool QosmosDpiManager::parseGap(bool fromClient, std::size_t length, const timeval* time) {
    if (!m_engine.load(std::memory_order_acquire) || !m_flow || m_offloaded || length == 0) return false;
    const int lost = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    if (qmdpi_worker_pdu_set(m_worker, nullptr, lost, time, 0, fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC,
                             QMDPI_PDU_FLAG_GAP) != 0)
        return false;  // an engine without gaps: its parsers resynchronise on the next data
    if (qmdpi_worker_process(m_worker, m_flow, &m_result) < 0) {
        m_result = nullptr;
        return false;
    }
    return true;
}

bool QosmosDpiManager::flowCanOffload() {
    if (!m_result || m_offloaded || !m_flow) return false;
    if (!(qmdpi_result_flags_get(m_result) & QMDPI_RFLAG_OFFLOAD)) return false;
    m_offloaded = true;
    qmdpi_result* last = nullptr;
    m_result = qmdpi_flow_destroy(m_worker, m_flow, &last) == 0 ? last : nullptr;
    return true;
}

bool QosmosDpiManager::destroyQmdpiFlow() {
    bool done = false;
    if (!m_offloaded && m_flow && m_worker && workerCount() > 0) {
        qmdpi_result* last = nullptr;
        done = qmdpi_flow_destroy(m_worker, m_flow, &last) == 0;
        m_result = done ? last : nullptr;
    }
    m_offloaded = false;
    m_flow = nullptr;
    return done;
}

int QosmosDpiManager::getProtoId() const {
    const qmdpi_path* path = m_result ? qmdpi_result_path_get(m_result) : nullptr;
    if (!path || path->qp_len < 1) return QMDPI_PROTO_UNKNOWN;
    const int last = path->qp_value[path->qp_len - 1];
    // A flow's results name its protocol again and again, and the catalogue never changes: the
    // signature is looked up when the id changes.
    if (m_proto_id_memo.known && last == m_proto_id_memo.engineId && bundle())
        return m_proto_id_memo.reported;
    const qmdpi_signature* s = qmdpi_worker_signature_get_byid(m_worker, bundle(), last);
    if (!s) return QMDPI_PROTO_UNKNOWN;
    const int reported = reportedProtocolId(qmdpi_signature_id_get(s));
    m_proto_id_memo = {true, last, reported};
    return reported;
}

void QosmosDpiManager::getProtoPath(std::string& text) const {
    const qmdpi_path* path = m_result ? qmdpi_result_path_get(m_result) : nullptr;
    if (!path) return;
    text.clear();
    int n = path->qp_len < 8 ? path->qp_len : 8;
    for (int i = 1; i < n; ++i) {
        const qmdpi_signature* s = qmdpi_worker_signature_get_byid(m_worker, bundle(), path->qp_value[i]);
        const char* name = s ? qmdpi_signature_name_get(s) : nullptr;
        if (!name) continue;
        if (i != 1) text += ':';
        text += name;
    }
}

void QosmosDpiManager::updateProtoPath(std::string& text, ProtoPathMemo& memo) const {
    const qmdpi_path* path = m_result ? qmdpi_result_path_get(m_result) : nullptr;
    if (!path) return;
    const int n = path->qp_len < 8 ? path->qp_len : 8;
    if (memo.built && n == memo.length &&
        std::equal(path->qp_value, path->qp_value + (n > 0 ? n : 0), memo.ids))
        return;
    getProtoPath(text);
    memo.built = true;
    memo.length = n;
    if (n > 0) std::copy(path->qp_value, path->qp_value + n, memo.ids);
}

const char* QosmosDpiManager::getProtoName(const QosmosAttrInfo& attr) {
    const qmdpi_signature* s = qmdpi_worker_signature_get_byid(attr.worker, bundle(), attr.protoId);
    if (!s)
        throw QmdpiException(
            qosmos_dpi_detail::format("qmdpi_worker_signature_get_byid for proto %d", attr.protoId),
            engineText(qmdpi_error_get()));
    const char* name = qmdpi_signature_name_get(s);
    if (!name)
        throw QmdpiException(qosmos_dpi_detail::format("qmdpi_signature_name_get for proto %d", attr.protoId),
                             engineText(qmdpi_error_get()));
    return name;
}

namespace qosmos_dpi_detail {
const qmdpi_attr* describe(const QosmosAttrInfo& attr, const char* pattern) {
    const qmdpi_attr* a =
        qmdpi_worker_attr_get_byid(attr.worker, QosmosDpiManager::bundle(), attr.protoId, attr.attrId);
    if (!a)
        throw QosmosDpiManager::QmdpiException(format(pattern, attr.protoId, attr.attrId),
                                               engineText(qmdpi_error_get()));
    return a;
}
}  // namespace qosmos_dpi_detail

const char* QosmosDpiManager::getAttrName(const QosmosAttrInfo& attr) {
    const qmdpi_attr* a =
        qosmos_dpi_detail::describe(attr, "qmdpi_worker_attr_get_byid for proto %d and attr %d");
    const char* name = qmdpi_attr_name_get(a);
    if (!name)
        throw QmdpiException(
            qosmos_dpi_detail::format("qmdpi_attr_name_get for proto %d attr %d", attr.protoId, attr.attrId),
            engineText(qmdpi_error_get()));
    return name;
}

int QosmosDpiManager::getAttrDataType(const QosmosAttrInfo& attr) {
    return qmdpi_attr_datatype_get(
        qosmos_dpi_detail::describe(attr, "qmdpi_worker_attr_get_byid for proto %d and attr %d"));
}

int QosmosDpiManager::getParentId(const QosmosAttrInfo& attr) {
    return qmdpi_attr_parent_id_get(
        qosmos_dpi_detail::describe(attr, "qmdpi_worker_attr_get_byid for proto %d attr %d"));
}

void QosmosDpiManager::describeAttr(QosmosAttrInfo& attr) {
    const qmdpi_attr* a =
        qosmos_dpi_detail::describe(attr, "qmdpi_worker_attr_get_byid for proto %d and attr %d");
    attr.dataType = static_cast<std::uint8_t>(qmdpi_attr_datatype_get(a));
    attr.parentId = qmdpi_attr_parent_id_get(a);
}
