// The process's diagnostic log lines (every level), for tests that look for one or wait for one. Installed before the
// code under test starts its threads and removed after they ended (spdlog's default logger is not safe to swap while
// others log).
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::test {

class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        std::vector<spdlog::sink_ptr> sinks{sink_};
        auto logger = std::make_shared<spdlog::logger>("capture", sinks.begin(), sinks.end());
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line as "[level] message", oldest first.
    std::vector<std::string> lines() const { return sink_->lines(); }
    // Whether a line reads exactly `line` ("[level] message").
    bool has(std::string_view line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The messages that start with `prefix`, oldest first.
    std::vector<std::string> starting_with(std::string_view prefix) const { return sink_->starting_with(prefix); }
    // Waits until `n` lines start with `prefix`; whether they did within `limit`.
    bool wait_for(std::string_view prefix, std::size_t n, std::chrono::milliseconds limit) const {
        return sink_->wait_for(prefix, n, limit);
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> starting_with(std::string_view prefix) {
            std::lock_guard lock(mutex_);
            return matching(prefix);
        }
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            std::vector<std::string> out;
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                out.push_back("[" + std::string(spdlog::level::to_string_view(levels_[i]).data(),
                                                 spdlog::level::to_string_view(levels_[i]).size()) +
                              "] " + lines_[i]);
            }
            return out;
        }
        bool wait_for(std::string_view prefix, std::size_t n, std::chrono::milliseconds limit) {
            std::unique_lock lock(mutex_);
            return added_.wait_for(lock, limit, [&] { return matching(prefix).size() >= n; });
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.emplace_back(msg.payload.data(), msg.payload.size());
            levels_.push_back(msg.level);
            added_.notify_all();
        }
        void flush_() override {}

    private:
        std::vector<std::string> matching(std::string_view prefix) const {
            std::vector<std::string> out;
            for (const auto& l : lines_)
                if (std::string_view(l).substr(0, prefix.size()) == prefix) out.push_back(l);
            return out;
        }
        std::vector<std::string> lines_;  // messages
        std::vector<spdlog::level::level_enum> levels_;
        std::condition_variable_any added_;
    };

    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace quirn::test
