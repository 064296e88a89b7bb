// Shared set-up of the flow decoder fuzz targets: a vocabulary with the
// terms the decoders fill, typed as the shipped vocabularies type them.
#pragma once

#include <ferrowind/Vocabulary.hpp>

#include <initializer_list>
#include <string>

inline ferrowind::Vocabulary flowFuzzVocabulary() {
    using V = ferrowind::Vocabulary;
    V v;
    const std::initializer_list<std::pair<const char*, V::DataType>> terms = {
        {"netflow.event", V::TYPE_OBJECT},
        {"sflow.event", V::TYPE_OBJECT},
        {"time.iso8601", V::TYPE_DATE_TIME},
        {"time.end-time", V::TYPE_DATE_TIME},
        {"flow.c-ip", V::TYPE_STRING},
        {"flow.s-ip", V::TYPE_STRING},
        {"flow.c-mac", V::TYPE_STRING},
        {"netflow.app-tag", V::TYPE_STRING},
        {"netflow.elements", V::TYPE_STRING},
        {"netflow.if-name", V::TYPE_STRING},
        {"netflow.exporterIPAddress", V::TYPE_STRING},
        {"netflow.nbar-app-host", V::TYPE_STRING},
        {"netflow.nbar-http-host-name", V::TYPE_STRING},
        {"netflow.nbar-uri-stats", V::TYPE_STRING},
        {"netflow.nbar-qos-policy", V::TYPE_UINT32},
        {"flow.c-port", V::TYPE_UINT32},
        {"flow.s-port", V::TYPE_UINT32},
        {"netflow.cs-bytes", V::TYPE_UINT64},
        {"netflow.flowStartMilliseconds", V::TYPE_UINT64},
        {"netflow.flowEndNanoseconds", V::TYPE_UINT64},
        {"time.epoch-time", V::TYPE_UINT32},
        {"flow.bytes", V::TYPE_UINT64},
        {"netflow.sys-uptime-msecs", V::TYPE_UINT32},
        {"netflow.flow-start-rel-time", V::TYPE_UINT32},
        {"netflow.flow-end-rel-time", V::TYPE_UINT32},
        {"flow.event-name", V::TYPE_STRING},
        {"http.uri", V::TYPE_STRING},
        {"sflow.src-user", V::TYPE_STRING},
        {"sflow.dest-path-as-nums", V::TYPE_UINT32},
    };
    for (const auto& [id, type] : terms) v.addTerm(V::Term(id, type));
    return v;
}
