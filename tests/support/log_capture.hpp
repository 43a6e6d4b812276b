#pragma once

// Collects what the code under test logs through spdlog's default logger while it lives, at debug
// level and above, formatted as "<level> <message>" (for example "warning capture failed; ...").
// Thread-safe: lines may come from any thread.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace varnik::test {

class LogCapture {
  public:
    explicit LogCapture(std::size_t lines = 256)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(lines)),
          previous_(spdlog::default_logger()) {
        sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines kept so far (the newest `lines`), without their line breaks.
    std::vector<std::string> lines() const {
        auto out = sink_->last_formatted();
        for (auto& line : out) {
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
        }
        return out;
    }

    // Whether one line is exactly `line`.
    bool contains(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // How many lines contain `text`.
    std::size_t count(const std::string& text) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    std::string text() const {
        std::string out;
        for (const auto& line : lines()) {
            out += line + "\n";
        }
        return out;
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace varnik::test
