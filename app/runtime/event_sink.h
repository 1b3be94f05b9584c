// EventSink: where events for the page go. Implementations are thread-safe,
// deliver each event whole, and keep the order in which one thread emitted.
//
// RecordingSink keeps every event as one JSON line
//   {"event":"<name>","payload":<payload>}
// beside any other lines its owner appends (a test host's answers), in one
// shared order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace holven::shell {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is compact JSON text.
  virtual void emit(std::string_view name, std::string_view payload) = 0;
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, std::string_view payload) override;
  void append_line(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace holven::shell
