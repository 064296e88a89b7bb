// The readers-writer lock that every processing thread takes per event batch
// (the reactors) and per event (the senders): shared locks per second in all
// with one to eight threads taking the same lock, no writer.
#include <ferrowind/SharedMutex.hpp>

#include <benchmark/benchmark.h>
#include <boost/thread/locks.hpp>

using namespace ferrowind;

namespace {

SharedMutex& sharedLock() {
    static SharedMutex mutex;
    return mutex;
}

void BM_SharedLockOfEveryThread(benchmark::State& state) {
    SharedMutex& mutex = sharedLock();
    unsigned long work = 0;
    for (auto _ : state) {
        boost::shared_lock<SharedMutex> lock(mutex);
        benchmark::DoNotOptimize(++work);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedLockOfEveryThread)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
