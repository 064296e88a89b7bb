// Files extracted from traffic: queued with the file store in place of a
// value, and named in the document.
#include <marrowfin/streams/FileStore.hpp>
#include <marrowfin/streams/Stream.hpp>

#include <cstdint>
#include <cstring>

namespace ferrowind {

namespace {

// The file name of an extracted-file value (name length, name, content
// length, content; host byte order); empty when the value is too short.
std::string extractedFileName(const Blob& value) {
    const std::size_t size = value.size();
    if (size <= 1) return std::string();
    std::uint16_t name_length = 0;
    std::memcpy(&name_length, value.get(), sizeof name_length);
    if (size < std::size_t{name_length} + 6) return std::string();
    std::uint32_t content_length = 0;
    std::memcpy(&content_length, value.get() + 2 + name_length, sizeof content_length);
    if (size < std::uint64_t{content_length} + name_length + 6) return std::string();
    return std::string(value.get() + 2, name_length);
}

std::string extractedFileEventText(const Event& event, Vocabulary::TermRef ref) {
    std::string text;
    if (ref != Vocabulary::UNDEFINED_TERM_REF) event.getBlob(ref, text);
    return text;
}

}  // namespace

void Stream::emitExtractedFiles(const unsigned long& termRef, const Event& event,
                                std::vector<std::string>& names) const {
    const std::shared_ptr<const FileStoreSettings> store = FileStore::settings();
    if (store->mount_point.empty() || !store->send_file) return;
    const Event::ValuesRange range = event.equal_range(static_cast<Vocabulary::TermRef>(termRef));
    if (range.first == range.second) return;
    const std::string flow_id = extractedFileEventText(event, m_flow_id_ref);
    const std::string bucket_date = extractedFileEventText(event, m_capture_bucket_date_ref);
    for (auto it = range.first; it != range.second; ++it) {
        const Blob& value = boost::get<Blob>(it->value);
        // The name comes from traffic: stored and listed only in its safe form.
        const std::string name = safeFileName(extractedFileName(value));
        if (!store->send_file(flow_id, bucket_date, name, value)) return;
        names.push_back(name);
    }
}

void Stream::emitExtractedFilesMeta(JsonWriter& gen, const Event& event,
                                    const std::vector<std::string>& names) const {
    if (names.empty()) return;
    gen.key("extracted_file");
    gen.openArray();
    for (const std::string& name : names) gen.string(name);
    gen.closeArray();
    gen.key("file_server_id");
    gen.string(FileStore::settings()->file_server_id);
    gen.key("capture_bucket_date");
    gen.string(extractedFileEventText(event, m_capture_bucket_date_ref));
}

void Stream::emitExtractedFileMembers(JsonWriter& gen, const Event& event) const {
    if (!m_document_files) return;
    std::vector<std::string> names;
    for (const FieldPtr& field : m_value_fields) {
        const Vocabulary::TermRef ref = field->m_term.ref;
        if (ref == Vocabulary::UNDEFINED_TERM_REF) continue;
        if (ref == m_request_file_term.ref || ref == m_response_file_term.ref)
            emitExtractedFiles(ref, event, names);
    }
    emitExtractedFilesMeta(gen, event, names);
}

}  // namespace ferrowind
