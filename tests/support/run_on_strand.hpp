#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

namespace varnik::testing {

// Runs the coroutine that `body` starts on `strand` and waits for its value from the calling
// (test) thread at most `limit`. Nothing when it did not finish in time or threw; the coroutine
// itself goes on then and must not outlive what it refers to.
template <typename T>
std::optional<T> run_on_strand(asio::strand<asio::any_io_executor>& strand,
                               std::function<asio::awaitable<T>()> body,
                               std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(strand, body(), [done](std::exception_ptr failure, T value) {
        if (failure) {
            done->set_exception(failure);
        } else {
            done->set_value(std::move(value));
        }
    });
    if (result.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
    }
    try {
        return result.get();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace varnik::testing
