#pragma once

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace varnik::media::detail {

// The number of hardware threads the platform reports, 1 when it cannot tell.
inline unsigned hardware_threads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(i) for every i in [0, count) and returns when all have finished. Share 0 runs on the
// calling thread, every other share on its own short-lived thread; a thread that cannot be started
// has its share run on the calling thread instead, so the call itself never fails. `work` must not
// throw.
template <class Work>
void run_on_workers(unsigned count, Work&& work) {
    if (count == 0) {
        return;
    }
    std::vector<std::jthread> workers;
    workers.reserve(count - 1);
    for (unsigned i = 1; i < count; ++i) {
        try {
            workers.emplace_back([&work, i] { work(i); });
        } catch (const std::system_error&) {
            work(i);
        }
    }
    work(0);
}  // the jthreads join here

}  // namespace varnik::media::detail
