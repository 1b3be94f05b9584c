// Builds the arguments of a command call the way the shell does: the JSON
// text of the "request" argument is parsed (a repeated key keeps its last
// value, members in key order) and wrapped as {"request": <value>}.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/records/command_args.h"
#include "src/json/document.h"

namespace holven::records::testing {

inline CommandArgs request_args(std::string_view request_json) {
  auto parsed = json::parse_value(request_json);
  EXPECT_TRUE(parsed.ok()) << request_json << ": " << (parsed.ok() ? "" : parsed.error().text());
  json::Value args = json::Value::object({{"request", parsed.ok() ? *parsed : json::Value()}});
  return CommandArgs::json(std::move(args));
}

// The refusal text of a reader, or "" when it accepted the request.
template <class T>
std::string refusal(const Result<T, std::string>& r) {
  return r.ok() ? std::string() : r.error();
}

}  // namespace holven::records::testing
