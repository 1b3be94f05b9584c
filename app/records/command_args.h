// CommandArgs: the arguments of one command call as the shell hands them to
// the command: either the parsed JSON value of its named arguments (objects
// hold each key once, members in ascending key order; see
// json::parse_value), or a marker that the call carried raw bytes instead.
//
// read_request_argument takes the argument "request" and reads it as a
// record; every failure becomes the one refusal text the page receives:
//   invalid args `request` for command `<command>`: <message>
// where <message> is the reader's error, or the shell's
//   command <command> missing required key request
//   command <command> expected a value for key request but the IPC call used a bytes payload
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "src/json/error.h"
#include "src/json/record.h"
#include "src/json/tree_deserializer.h"
#include "src/json/value.h"

namespace holven::records {

class CommandArgs {
 public:
  static CommandArgs json(json::Value arguments) { return CommandArgs(std::move(arguments), false); }
  static CommandArgs raw_bytes() { return CommandArgs(json::Value(), true); }

  // The named argument, or the shell's message when it cannot be had.
  Result<const json::Value*, std::string> argument(std::string_view command, std::string_view key) const;
  // The same for an optional argument: nullptr when the key is absent.
  Result<const json::Value*, std::string> optional_argument(std::string_view command, std::string_view key) const;

 private:
  CommandArgs(json::Value arguments, bool raw_bytes) : arguments_(std::move(arguments)), raw_bytes_(raw_bytes) {}

  json::Value arguments_;
  bool raw_bytes_;
};

// "invalid args `<key>` for command `<command>`: <message>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

// Reads the argument `key` of a call with `reader` (a function
// Result<T, json::JsonError>(json::Deserializer&)) from the parsed value.
template <class T>
Result<T, std::string> read_argument(const CommandArgs& args, std::string_view command, std::string_view key,
                                     Result<T, json::JsonError> (*reader)(json::Deserializer&)) {
  auto argument = args.argument(command, key);
  if (!argument.ok()) return Err(invalid_args(key, command, argument.error()));
  json::TreeDeserializer de(*argument.value(), json::TreeSetting::ParsedValue);
  auto value = reader(de);
  if (!value.ok()) return Err(invalid_args(key, command, value.error().text()));
  return std::move(value).value();
}

}  // namespace holven::records
