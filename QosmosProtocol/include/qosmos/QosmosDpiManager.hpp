// Binds the program to the DPI engine: the process-wide engine, bundle and
// workers (static side) and the engine flow of one session (instance side,
// inside each flow's DPI plugin).
#pragma once

#include <qosmos/QosmosAttr.hpp>

#include <ferrowind/Exception.hpp>

#include <dpi/qmdpi.h>
#include <dssl/packet.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// Marks data the capture lost (data null, length its size). Engines
// that know no gaps refuse the call; the flow then goes on without it.
#ifndef QMDPI_PDU_FLAG_GAP
#define QMDPI_PDU_FLAG_GAP 0x1u
#endif

class QosmosDpiManager {
public:
    class QmdpiException : public ferrowind::Exception {
    public:
        QmdpiException(const std::string& function, const char* engineText)
            : ferrowind::Exception(function + " DPI error: " + (engineText ? engineText : "")) {}
        explicit QmdpiException(const std::string& text)
            : ferrowind::Exception("Qosmos DPI error: " + text) {}
    };

    static constexpr int kMaxFlows = 100000;

    // Starts the engine with `workers` workers (one per processing thread);
    // nothing when it runs already. Throws QmdpiException and leaves no engine.
    static void initQmdpiEngine(unsigned workers);
    static int signature_callback(qmdpi_bundle* bundle, const qmdpi_signature* signature, void* user);
    // Switches the reporting of one attribute; throws QmdpiException on failure.
    static int regAttrInternal(int protocolId, int attributeId, bool reg);
    // Whether the attribute's reporting is on, as regAttrInternal last set it
    // since the engine started.
    static bool attrRegistered(int protocolId, int attributeId);
    // Releases everything; only after every processing thread has stopped.
    static void destroy();
    static bool running() { return m_engine.load() && m_bundle.load(); }
    static qmdpi_bundle* bundle() { return m_bundle.load(std::memory_order_acquire); }
    static qmdpi_engine* engine() { return m_engine.load(std::memory_order_acquire); }
    static std::size_t workerCount() { return m_worker_count.load(std::memory_order_acquire); }
    static qmdpi_worker* worker(std::size_t index);

    QosmosDpiManager() = default;
    ~QosmosDpiManager();
    QosmosDpiManager(const QosmosDpiManager&) = delete;
    QosmosDpiManager& operator=(const QosmosDpiManager&) = delete;

    // Feeds one packet; true when the engine processed it and a new result is there.
    bool parsePacketData(unsigned processor, bool fromClient, const DSSL_Pkt* packet, const char* data,
                         std::size_t length);
    // Tells the engine that `length` bytes of one direction were lost; true when
    // it took the gap and a new result is there. Nothing before the flow's first
    // packet or after an offload.
    bool parseGap(bool fromClient, std::size_t length, const timeval* time);
    // When the engine needs no more packets: ends the engine flow, whose final
    // result becomes the current one. True then.
    bool flowCanOffload();
    // Ends the engine flow (not after an offload); true when its final result is there.
    bool destroyQmdpiFlow();
    int getProtoId() const;
    void getProtoPath(std::string& path) const;
    // The ids a protocol path text was built from.
    struct ProtoPathMemo {
        bool built = false;
        int length = 0;
        int ids[8] = {};
    };
    // getProtoPath, skipped while the result's path is the one `memo` says `path` holds.
    void updateProtoPath(std::string& path, ProtoPathMemo& memo) const;
    qmdpi_result* result() const { return m_result; }
    qmdpi_worker* flowWorker() const { return m_worker; }
    bool hasFlow() const { return m_flow != nullptr; }
    bool offloaded() const { return m_offloaded; }

    // The protocol id the program knows a protocol of the engine by: TDS 7 (947) is TDS (208).
    static int reportedProtocolId(int engineId) { return engineId == 947 ? 208 : engineId; }

    static const char* getProtoName(const QosmosAttrInfo& attr);
    static const char* getAttrName(const QosmosAttrInfo& attr);
    static int getAttrDataType(const QosmosAttrInfo& attr);
    static int getParentId(const QosmosAttrInfo& attr);
    // Both of the above from one look-up.
    static void describeAttr(QosmosAttrInfo& attr);

private:
    bool createFlow(unsigned processor, bool fromClient, const DSSL_Pkt* packet);

    bool m_offloaded = false;
    qmdpi_flow* m_flow = nullptr;
    qmdpi_worker* m_worker = nullptr;
    qmdpi_result* m_result = nullptr;
    // The last protocol id getProtoId found in the catalogue, and what it reports.
    mutable struct {
        bool known = false;
        int engineId = 0, reported = 0;
    } m_proto_id_memo;

    // Written only at start and shutdown (configuration path); the workers'
    // array is complete before the engine is published.
    static std::atomic<qmdpi_engine*> m_engine;
    static std::atomic<qmdpi_bundle*> m_bundle;
    static std::vector<qmdpi_worker*> m_worker_array;
    static std::atomic<std::size_t> m_worker_count;
};
