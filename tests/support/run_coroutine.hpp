#pragma once

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace varnik::testing {

// Runs the coroutine that `body` (a callable returning asio::awaitable<void>) starts on `io` until
// it has finished. Other work on `io`, such as fake servers, stays pending for later tests steps.
// An exception from the body is rethrown here.
template <typename F>
void run_coroutine(asio::io_context& io, F&& body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::forward<F>(body), [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    while (!done && io.run_one() > 0) {
    }
    io.restart();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace varnik::testing
