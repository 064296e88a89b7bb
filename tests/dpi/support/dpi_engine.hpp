// Test support: an engine with one worker and an active bundle, and helpers to feed a flow and
// read back its result.
#pragma once

#include <dpi/qmdpi.h>
#include <dpi/catalogue.hpp>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dpitest {

struct Attr {
    int protocol = 0, id = 0, flags = 0;
    std::string value;
    uint32_t u32() const {
        uint32_t v = 0;
        std::memcpy(&v, value.data(), value.size() < 4 ? value.size() : 4);
        return v;
    }
};

struct Fed {
    int status = 0;
    unsigned flags = 0;
    std::vector<int> path;
    std::vector<Attr> attrs;
    bool offload() const { return flags & QMDPI_RFLAG_OFFLOAD; }
    int protocol() const { return path.empty() ? QMDPI_PROTO_UNKNOWN : path.back(); }
    std::vector<int> ids() const {
        std::vector<int> out;
        for (const auto& a : attrs) out.push_back(a.id);
        return out;
    }
};

// Every result read in place holds what the one-by-one hand-out gives, and each attribute with its
// catalogue entry's data type and parent (the plugin takes those from there, not from the catalogue).
inline void checkItems(qmdpi_result* r, const std::vector<Attr>& handedOut) {
    const qmdpi_result_item* items = nullptr;
    const char* bytes = nullptr;
    const int n = qmdpi_result_items_get(r, &items, &bytes);
    if (n < 0 || static_cast<size_t>(n) != handedOut.size())
        throw std::logic_error("the result's items are not the attributes handed out");
    for (size_t i = 0; i < handedOut.size(); ++i) {
        const qmdpi_result_item& it = items[i];
        const Attr& a = handedOut[i];
        const std::string value = it.length ? std::string(bytes + it.offset, it.length) : std::string();
        const dpi::AttrEntry* e = dpi::findAttr(it.protocol_id, it.attribute_id);
        if (it.protocol_id != a.protocol || it.attribute_id != a.id || it.flags != a.flags ||
            value != a.value || !e || it.datatype != e->type || it.parent_id != e->parent)
            throw std::logic_error("item " + std::to_string(i) + " (attribute " + std::to_string(a.id) +
                                   ") differs from its hand-out or its catalogue entry");
    }
}

inline Fed readResult(int status, qmdpi_result* r) {
    Fed f;
    f.status = status;
    if (!r) return f;
    f.flags = qmdpi_result_flags_get(r);
    if (const qmdpi_path* p = qmdpi_result_path_get(r)) f.path.assign(p->qp_value, p->qp_value + p->qp_len);
    int index = 0, proto = 0, id = 0, len = 0, flags = 0;
    const char* value = nullptr;
    while (qmdpi_result_attr_getnext_with_index(r, &proto, &index, &id, &value, &len, &flags) == 0)
        f.attrs.push_back(
            {proto, id, flags, value ? std::string(value, static_cast<size_t>(len)) : std::string()});
    checkItems(r, f.attrs);
    return f;
}

class Engine {
public:
    explicit Engine(const char* config = "injection_mode=stream;nb_workers=2;nb_flows=1000") {
        engine = qmdpi_engine_create(config);
        if (!engine) throw std::runtime_error("engine");
        worker = qmdpi_worker_create(engine);
        bundle = qmdpi_bundle_create_from_file(engine, nullptr);
        if (!worker || !bundle || qmdpi_bundle_activate(bundle) != 0)
            throw std::runtime_error("engine set-up");
    }
    ~Engine() {
        qmdpi_worker_destroy(worker);
        qmdpi_bundle_destroy(bundle);
        qmdpi_engine_destroy(engine);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Registers every attribute the catalogue gives the protocol, the end mark included.
    void registerAll(const char* protocol, bool on = true) {
        const dpi::ProtocolEntry* p = dpi::findProtocol(protocol);
        for (const auto& a : dpi::attributes())
            if (a.protocol == p->id || a.protocol == 0)
                (on ? qmdpi_bundle_attr_register : qmdpi_bundle_attr_unregister)(bundle, protocol, a.name);
    }

    qmdpi_flow* flow(bool tcp, uint16_t clientPort = 40000, uint16_t serverPort = 53, bool ip6 = false) {
        static const uint8_t a[16] = {127, 0, 0, 1}, b[16] = {127, 0, 0, 2};
        return qmdpi_flow_create(worker, ip6 ? QMDPI_PROTO_IP6 : QMDPI_PROTO_IP,
                                 tcp ? QMDPI_PROTO_TCP : QMDPI_PROTO_UDP, a, clientPort, b, serverPort);
    }

    Fed feed(qmdpi_flow* f, bool fromClient, std::string_view data, timeval time = {}) {
        int rc = qmdpi_worker_pdu_set(worker, data.data(), static_cast<int>(data.size()), &time, 0,
                                      fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC, 0);
        if (rc != 0) return Fed{.status = rc};
        qmdpi_result* r = nullptr;
        rc = qmdpi_worker_process(worker, f, &r);
        return readResult(rc, rc < 0 ? nullptr : r);
    }

    // `missing` bytes of one direction were lost.
    Fed gap(qmdpi_flow* f, bool fromClient, uint32_t missing) {
        int rc = qmdpi_worker_pdu_set(worker, nullptr, static_cast<int>(missing), nullptr, 0,
                                      fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC, QMDPI_PDU_FLAG_GAP);
        if (rc != 0) return Fed{rc, 0, {}, {}};
        qmdpi_result* r = nullptr;
        rc = qmdpi_worker_process(worker, f, &r);
        return readResult(rc, rc < 0 ? nullptr : r);
    }

    Fed destroy(qmdpi_flow* f) {
        qmdpi_result* r = nullptr;
        int rc = qmdpi_flow_destroy(worker, f, &r);
        return readResult(rc, rc < 0 ? nullptr : r);
    }

    qmdpi_engine* engine = nullptr;
    qmdpi_bundle* bundle = nullptr;
    qmdpi_worker* worker = nullptr;
};

}  // namespace dpitest
