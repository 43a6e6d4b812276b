/*
 * Runs one io_context on several threads; the work guard keeps them waiting while nothing is
 * queued.
 */
#include "common/runtime.hpp"

#include "common/log.hpp"

namespace varnik {

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(context_)) {
    log::init();
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

Runtime::~Runtime() {
    work_.reset();
    // Makes run() return without working off handlers still queued, so the joins can finish.
    context_.stop();
    for (auto& thread : threads_) {
        thread.join();
    }
}

}  // namespace varnik
