// Shared helpers of the shell tests: an Env whose environment variables,
// clock and random draws a test sets, an application core built on it, and
// a waiter that fails instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/runtime/application.h"
#include "app/runtime/event_sink.h"
#include "platform/forwarding_env.h"
#include "src/json/document.h"
#include "src/json/value.h"

namespace holven::shell::testing {

inline constexpr std::chrono::seconds kGuard{60};

class TestEnv final : public platform::ForwardingEnv {
 public:
  TestEnv() : ForwardingEnv(platform::Env::real()) {}

  // A variable set here (a value, or none for unset) hides the real one.
  std::map<std::string, std::optional<std::string>> variables;
  std::optional<std::chrono::system_clock::time_point> clock;
  std::optional<platform::IoError> random_failure;

  std::optional<std::string> environment_variable(const std::string& name) override {
    auto it = variables.find(name);
    if (it != variables.end()) return it->second;
    return base_.environment_variable(name);
  }
  std::chrono::system_clock::time_point system_time() override { return clock ? *clock : base_.system_time(); }
  std::uint64_t now_unix_ms() override {
    if (!clock) return base_.now_unix_ms();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->time_since_epoch()).count());
  }
  Result<void, platform::IoError> random_bytes(void* buffer, std::size_t len) override {
    if (random_failure) return Err(*random_failure);
    return base_.random_bytes(buffer, len);
  }
};

inline ApplicationHandle make_app(platform::Env& env, RuntimeOptions runtime = {}) {
  return ApplicationHandle(std::make_shared<ApplicationCore>(env, nullptr, std::make_shared<RecordingSink>(),
                                                             ApplicationOptions{runtime, std::nullopt}));
}

// A value that one thread sets once and another awaits, at most kGuard.
template <class T>
class Slot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
    changed_.notify_all();
  }
  // The value, or none when the guard ran out.
  std::optional<T> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kGuard, [&] { return value_.has_value(); });
    return value_;
  }
  bool has_value() {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
};

// A gate that threads wait at until it opens (or the guard runs out: false).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

inline json::Value parse_line(const std::string& line) {
  auto value = json::parse_value(line);
  EXPECT_TRUE(value.ok()) << line;
  return value.ok() ? std::move(value).value() : json::Value();
}

}  // namespace holven::shell::testing
