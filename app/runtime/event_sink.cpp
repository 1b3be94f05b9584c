/*
 * Keeps events as JSON lines in a mutex-guarded list, building each line before taking the lock.
 */
#include "app/runtime/event_sink.h"

#include "src/json/writer.h"

namespace holven::shell {

void RecordingSink::emit(std::string_view name, std::string_view payload) {
  json::Writer line;
  // The payload goes in unescaped, so text that is not valid JSON would spoil the whole line.
  line.begin_object().member("event", name).key("payload").raw(payload).end_object();
  append_line(line.take());
}

void RecordingSink::append_line(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> RecordingSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace holven::shell
