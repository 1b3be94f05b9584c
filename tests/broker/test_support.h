// Small helpers of the broker tests: records to JSON text and back, and
// patching one piece of a valid text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/privileged/protocol/json_text.h"
#include "app/privileged/protocol/record_out.h"

namespace holven::protocol::testing {

template <class T>
std::string to_json(const T& value, void (*write)(RecordOut&, const T&)) {
  RecordOut out;
  write(out, value);
  return out.take();
}

// `text` with its one occurrence of `from` replaced by `to`.
inline std::string patch(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from << " in " << text;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from << " occurs twice in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The message of a refused reading ("" when the reading succeeded).
template <class T>
std::string refusal(std::string_view text, Result<T, json::JsonError> (*read)(json::Deserializer&)) {
  auto value = read_whole_text(text, read);
  return value.ok() ? std::string() : value.error().message;
}

}  // namespace holven::protocol::testing
