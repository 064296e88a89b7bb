// Extracted-file values carry a name and lengths from traffic: a stream must
// queue them only under a safe single path component, and the writer must
// find the content inside the value or refuse it.
#include <marrowfin/senders/PacketSender.hpp>
#include <marrowfin/streams/FileStore.hpp>
#include <marrowfin/streams/RawEventStream.hpp>

#include <ferrowind/VocabularyManager.hpp>
#include <ferrowind/YajlParser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace ferrowind;

const Vocabulary& extractedFuzzVocabulary() {
    static const Vocabulary vocabulary = [] {
        VocabularyManager manager;
        manager.loadVocabularies(std::string(MF_SOURCE_DIR) + "/etc/vocabularies", "/nonexistent");
        return Vocabulary(*manager.getVocabulary());
    }();
    return vocabulary;
}

RawEventStream& extractedFuzzStream() {
    static RawEventStream stream;
    static const bool configured = [] {
        const YajlParser parser(
            R"({"id": "x", "extras": {"eventType": "flow.tcp-event", "max": 1}, "fields": [)"
            R"({"name": "f", "term": "flow.response-extracted-file"}]})");
        stream.parseConfig(parser.get(), extractedFuzzVocabulary());
        FileStoreSettings settings;
        settings.mount_point = "/nonexistent-store";
        settings.file_server_id = "fuzz";
        settings.send_file = [](const std::string& flowId, const std::string& bucket, const std::string& name,
                                const Blob& file) {
            if (!isSafePathComponent(name) || name[0] == '.') std::abort();
            const ExtractedFileStoreInfo info(flowId, "/nonexistent-store", bucket, name, file);
            const char* data = nullptr;
            std::size_t length = 0;
            if (info.content(data, length) && (data < file.get() || data + length > file.get() + file.size()))
                std::abort();
            return true;
        };
        FileStore::install(std::move(settings));
        return true;
    }();
    (void)configured;
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RawEventStream& stream = extractedFuzzStream();
    const Vocabulary& v = extractedFuzzVocabulary();
    EventPtr event;
    EventFactory().create(event, v.findTerm("flow.tcp-event"));
    const std::string flow_id = "ab12cd34";
    event->insert(v.findTerm("flow.flow-id"), Blob(event->getAllocator(), flow_id.data(), flow_id.size()));
    event->insert(v.findTerm("flow.response-extracted-file"),
                  Blob(event->getAllocator(), reinterpret_cast<const char*>(data), size));
    SerializedEvents out;
    stream.offer(event, out);
    return 0;
}
