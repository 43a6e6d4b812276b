#pragma once

// One side of a two-party test: an io_context on a thread of its own with a strand to run a
// session's tasks on, and a bounded wait for their results.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace varnik::testing {

// A generous bound that only turns a hang into a failure; nothing here measures speed.
inline constexpr std::chrono::seconds liveness{120};

template <class T>
T wait(std::future<T> future) {
    if (future.wait_for(liveness) != std::future_status::ready) {
        ADD_FAILURE() << "a task did not complete";
        std::abort();  // the task still references the test's state
    }
    return future.get();
}

class Side {
  public:
    Side() : strand_(asio::make_strand(io_)), work_(io_.get_executor()) {
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Side() { freeze(); }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    asio::any_io_executor strand() const { return strand_; }
    asio::io_context& io() { return io_; }

    template <class T>
    std::future<T> start(asio::awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(strand_, boxed(std::move(task)),
                       [promise](std::exception_ptr e, std::optional<T> value) {
                           if (e) {
                               promise->set_exception(e);
                           } else {
                               promise->set_value(std::move(*value));
                           }
                       });
        return future;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return wait(start(std::move(task)));
    }

    // Stops the thread: nothing on this side runs any more, as if the process had vanished.
    void freeze() {
        io_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    // co_spawn needs a default-constructible result.
    template <class T>
    static asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
        co_return co_await std::move(task);
    }

    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace varnik::testing
