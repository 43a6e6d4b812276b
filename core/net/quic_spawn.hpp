#pragma once

#include <exception>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "common/log.hpp"

namespace varnik::net::detail {

// Starts one of the transport's own tasks on the endpoint's strand. The tasks report failures as
// values; an exception escaping one (only allocation failure can) is logged, not lost.
inline void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
        if (!failure) {
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            spdlog::error("transport task failed error={}", e.what());
        } catch (...) {
            spdlog::error("transport task failed");
        }
    });
}

}  // namespace varnik::net::detail
