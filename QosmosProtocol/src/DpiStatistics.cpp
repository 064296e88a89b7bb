#include <qosmos/DpiStatistics.hpp>
#include <qosmos/NfsProtocolHandler.hpp>
#include <qosmos/ProtocolHandlerFactory.hpp>
#include <qosmos/QosmosDpiManager.hpp>

#include <dozi/algorithm.hpp>
#include <dpi/catalogue.hpp>
#include <dpi/protocol.hpp>

#include <map>

std::vector<DpiProtocolStatistics> dpiStatistics() {
    std::map<int, DpiProtocolStatistics> found;
    const qmdpi_engine* engine = QosmosDpiManager::engine();
    if (engine) {
        for (const dpi::ProtocolDef& p : dpi::registeredProtocols()) {
            const dpi::ProtocolCounters c = dpi::protocolCounters(engine, p.id);
            if (c.flows == 0 && c.attributes == 0 && c.messages == 0 && c.giveUps == 0 && c.errors == 0)
                continue;
            DpiProtocolStatistics& s = found[p.id];
            s.flows = c.flows;
            s.attributes = c.attributes;
            s.messages = c.messages;
            s.giveUps = c.giveUps;
            s.errors = c.errors;
        }
    }
    for (const qosmos::handlers::HandlerStatistics& h : qosmos::handlers::handlerStatistics()) {
        if (h.flows == 0 && h.attributes == 0 && h.events == 0 && h.errors == 0 && !found.count(h.id))
            continue;
        DpiProtocolStatistics& s = found[h.id];
        s.hasHandler = true;
        s.handlerFlows = h.flows;
        s.handlerAttributes = h.attributes;
        s.handlerEvents = h.events;
        s.handlerErrors = h.errors;
    }
    std::vector<DpiProtocolStatistics> out;
    for (auto& [id, s] : found) {
        s.id = id;
        const dpi::ProtocolEntry* p = dpi::findProtocol(id);
        s.name = p && p->name ? p->name : std::to_string(id);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<FileHandleCacheStatistics> fileHandleCacheStatistics() {
    using qosmos::handlers::FileHandleCache;
    std::vector<FileHandleCacheStatistics> out;
    auto add = [&](const char* name, const FileHandleCache& cache) {
        const auto& c = cache.counters();
        FileHandleCacheStatistics s{name,
                                    cache.size(),
                                    cache.bytes(),
                                    cache.capacity(),
                                    cache.maxBytes(),
                                    c.stores.load(),
                                    c.hits.load(),
                                    c.misses.load(),
                                    c.cleaned.load(),
                                    c.evicted.load()};
        if (s.stores || s.hits || s.misses) out.push_back(std::move(s));
    };
    add("mount", qosmos::handlers::MountProtocolHandler::m_file_handle_cache);
    add("nfs", qosmos::handlers::NfsProtocolHandler::m_file_handle_cache);
    return out;
}

namespace dpi_statistics {

void emitCount(ferrowind::YajlGen& gen, const char* key, std::uint64_t value) {
    gen.jsonEmit(key, static_cast<long long>(value));
}

}  // namespace dpi_statistics

void emitDpiStatistics(ferrowind::YajlGen& gen) {
    using dpi_statistics::emitCount;
    using ferrowind::YajlGen;
    gen.jsonEmit("protocols");
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const DpiProtocolStatistics& s : dpiStatistics()) {
        YajlGen::validateStatus(gen.mapOpen());
        gen.jsonEmit("id", s.id);
        gen.jsonEmit("name", s.name);
        emitCount(gen, "flows", s.flows);
        emitCount(gen, "attributes", s.attributes);
        emitCount(gen, "messages", s.messages);
        emitCount(gen, "giveUps", s.giveUps);
        emitCount(gen, "errors", s.errors);
        if (s.hasHandler) {
            gen.jsonEmit("handler");
            YajlGen::validateStatus(gen.mapOpen());
            emitCount(gen, "flows", s.handlerFlows);
            emitCount(gen, "attributes", s.handlerAttributes);
            emitCount(gen, "events", s.handlerEvents);
            emitCount(gen, "errors", s.handlerErrors);
            YajlGen::validateStatus(gen.mapClose());
        }
        YajlGen::validateStatus(gen.mapClose());
    }
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
    const auto caches = fileHandleCacheStatistics();
    if (caches.empty()) return;
    gen.jsonEmit("fileHandleCaches");
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const FileHandleCacheStatistics& c : caches) {
        YajlGen::validateStatus(gen.mapOpen());
        gen.jsonEmit("name", c.name);
        emitCount(gen, "entries", c.entries);
        emitCount(gen, "bytes", c.bytes);
        emitCount(gen, "capacity", c.capacity);
        emitCount(gen, "maxBytes", c.maxBytes);
        emitCount(gen, "stores", c.stores);
        emitCount(gen, "hits", c.hits);
        emitCount(gen, "misses", c.misses);
        emitCount(gen, "cleaned", c.cleaned);
        emitCount(gen, "evicted", c.evicted);
        YajlGen::validateStatus(gen.mapClose());
    }
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
}

void writeDpiStatisticsXML(std::ostream& out) {
    auto element = [&out](const char* name, std::uint64_t value) {
        out << '<' << name << '>' << value << "</" << name << ">\n";
    };
    out << "<Dpi>\n";
    for (const DpiProtocolStatistics& s : dpiStatistics()) {
        out << "<Protocol id=\"" << s.id << "\" name=\""
            << dozi::algorithm::xml_encode(s.name, dozi::algorithm::xml_form::attribute) << "\">\n";
        element("Flows", s.flows);
        element("Attributes", s.attributes);
        element("Messages", s.messages);
        element("GiveUps", s.giveUps);
        element("Errors", s.errors);
        if (s.hasHandler) {
            out << "<Handler>\n";
            element("Flows", s.handlerFlows);
            element("Attributes", s.handlerAttributes);
            element("Events", s.handlerEvents);
            element("Errors", s.handlerErrors);
            out << "</Handler>\n";
        }
        out << "</Protocol>\n";
    }
    for (const FileHandleCacheStatistics& c : fileHandleCacheStatistics()) {
        out << "<FileHandleCache name=\"" << c.name << "\">\n";
        element("Entries", c.entries);
        element("Bytes", c.bytes);
        element("Capacity", c.capacity);
        element("MaxBytes", c.maxBytes);
        element("Stores", c.stores);
        element("Hits", c.hits);
        element("Misses", c.misses);
        element("Cleaned", c.cleaned);
        element("Evicted", c.evicted);
        out << "</FileHandleCache>\n";
    }
    out << "</Dpi>\n";
}
