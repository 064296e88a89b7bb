#include <marrowfin/streams/FileStore.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ferrowind {

namespace {

struct FileStoreHolder {
    std::mutex mutex;
    std::shared_ptr<const FileStoreSettings> settings = std::make_shared<const FileStoreSettings>();
    static FileStoreHolder& get() {
        static FileStoreHolder holder;
        return holder;
    }
};

constexpr std::size_t SAFE_FILE_NAME_MAX = 200;

bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

void FileStore::install(FileStoreSettings settings) {
    auto fresh = std::make_shared<const FileStoreSettings>(std::move(settings));
    FileStoreHolder& holder = FileStoreHolder::get();
    std::lock_guard lock(holder.mutex);
    holder.settings = std::move(fresh);
}

std::shared_ptr<const FileStoreSettings> FileStore::settings() {
    FileStoreHolder& holder = FileStoreHolder::get();
    std::lock_guard lock(holder.mutex);
    return holder.settings;
}

std::string safeFileName(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out;
    out.reserve(name.size());
    for (const char c : name) out.push_back(isControlByte(static_cast<unsigned char>(c)) ? '_' : c);
    const std::size_t first = out.find_first_not_of('.');
    out.erase(0, first == std::string::npos ? out.size() : first);
    if (out.size() > SAFE_FILE_NAME_MAX) {
        std::size_t cut = SAFE_FILE_NAME_MAX;
        // Back off continuation bytes so a multi-byte character is not split.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    if (out.empty()) {
        static std::atomic<std::uint64_t> generated{0};
        out = "extracted_file_" + std::to_string(generated.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    return out;
}

bool isSafePathComponent(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    for (const char c : text)
        if (c == '/' || isControlByte(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace ferrowind
