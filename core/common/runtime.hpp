#pragma once

#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace varnik {

// The core's multi-threaded asynchronous run time: one io_context run by a small pool of worker
// threads. Destroying it cancels nothing by itself; owners end their tasks first, then the pool
// stops and its threads are joined.
class Runtime {
  public:
    explicit Runtime(unsigned threads = 2);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }

  private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace varnik
