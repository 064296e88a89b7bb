// The file-handle caches shared by the processing threads: several threads store, look up, rename
// and find handles at once in one cache over a small capacity, as NFS flows on different threads do.
#include <qosmos/FileHandleCache.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace file_handle_cache_threads_test {

using qosmos::handlers::FileHandleCache;
using qosmos::handlers::FileHandleKeyValue;
using qosmos::handlers::FileHandleRecord;

TEST(FileHandleCacheThreadsTest, ThreadsResolvingAndRenamingAtOnce) {
    FileHandleCache cache(64);
    std::atomic<std::uint64_t> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string handle = "h" + std::to_string((i * 7 + t) % 200);
                auto r = std::make_shared<FileHandleKeyValue>();
                r->mountPoint = "/export";
                r->fileName = "f" + std::to_string(i % 50);
                if (i % 3 == 0) cache.store(handle, r);
                FileHandleRecord hit;
                if (cache.lookup(handle, hit)) {
                    ++found;
                    hit->path = "written by its finder";  // a copy: nobody else sees it
                }
                std::string renamed;
                if (i % 5 == 0 && cache.findHandle(*r, renamed)) {
                    auto moved = std::make_shared<FileHandleKeyValue>(*r);
                    moved->fileName += ".new";
                    cache.store(renamed, moved);
                }
                if (i % 97 == 0) cache.setCapacity(32 + i % 64);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_GT(found.load(), 0u);
    EXPECT_LE(cache.size(), 2 * cache.capacity());
    FileHandleRecord r;
    for (int i = 0; i < 200; ++i)
        if (cache.lookup("h" + std::to_string(i), r)) EXPECT_TRUE(r->path.empty());
}

}  // namespace file_handle_cache_threads_test
