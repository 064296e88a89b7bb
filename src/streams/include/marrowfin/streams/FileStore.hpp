// The packet and extracted-file store as the streams see it: where it is, its
// identifier, and how a file extracted from traffic is queued. The writers
// (src/senders, PacketSender) install it; until then storing is off.
#pragma once

#include <ferrowind/Event.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ferrowind {

struct FileStoreSettings {
    using SendFile = std::function<bool(const std::string& flowId, const std::string& bucketDate,
                                        const std::string& fileName, const Blob& file)>;
    // Empty: storing is off.
    std::string mount_point;
    std::string file_server_id;
    // Queues one extracted-file value; false when it was refused.
    SendFile send_file;
};

class FileStore {
public:
    static void install(FileStoreSettings settings);
    // The settings in force (never null; empty ones before install).
    static std::shared_ptr<const FileStoreSettings> settings();
};

// A name that came from traffic as one safe path component: the part after
// the last "/" or "\", control characters as "_", no leading dots, at most
// 200 bytes (cut on a UTF-8 boundary); an empty result becomes a generated
// "extracted_file_<n>".
std::string safeFileName(std::string_view name);

// Whether text can be used as it is as one path component of the store (flow
// ids and bucket dates): not empty, not "." or "..", no "/", no control byte.
bool isSafePathComponent(std::string_view text);

}  // namespace ferrowind
