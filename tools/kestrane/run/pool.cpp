/*
 * Runs work on items with several threads sharing one mutex and three counters: next (the first
 * item not yet taken), ready (items prepared so far) and ended (items worked). A thread that finds
 * nothing ready and no one preparing becomes the preparer and widens ready by what prepare
 * returns, while the others wait on prepared. settle lets prepare wait on worked until every ready
 * item has ended.
 */
#include "run/pool.h"

#include "console.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrane_tool {

void RunPool(std::size_t count, unsigned threads,
             const std::function<std::size_t(std::size_t, const std::function<void()>&)>& prepare,
             const std::function<void(std::size_t)>& work)
{
    std::mutex mutex;
    std::condition_variable prepared;
    std::condition_variable worked;
    std::size_t next = 0;
    std::size_t ready = 0;
    std::size_t ended = 0;
    bool preparing = false;
    const std::function<void()> settle = [&]() {
        std::unique_lock<std::mutex> lock(mutex);
        // Only the preparer moves ready, so during prepare this means every item before from has
        // been worked.
        worked.wait(lock, [&] { return ended >= ready; });
    };
    const auto loop = [&]() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!Interrupted().load()) {
            if (next < ready) {
                const std::size_t item = next++;
                lock.unlock();
                work(item);
                lock.lock();
                // Only settle waits on worked, and only while someone prepares, so other item ends
                // need no signal.
                if (++ended == ready && preparing) {
                    worked.notify_all();
                }
            } else if (ready >= count) {
                break;
            } else if (preparing) {
                prepared.wait(lock);
            } else {
                preparing = true;
                const std::size_t from = ready;
                lock.unlock();
                // At least one new item, capped at count, so the loop always moves on: from 4 with
                // prepare returning 2 gives 5.
                const std::size_t to = std::max(from + 1, std::min(count, prepare(from, settle)));
                lock.lock();
                ready = to;
                preparing = false;
                prepared.notify_all();
            }
        }
    };
    // The calling thread is one of the threads: threads 4 and count 10 start 3 more, and count 1
    // starts none.
    const unsigned extra = static_cast<unsigned>(
        std::min<std::size_t>(threads == 0 ? 0 : threads - 1, count == 0 ? 0 : count - 1));
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < extra; ++i) {
        workers.emplace_back(loop);
    }
    loop();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

}  // namespace kestrane_tool
