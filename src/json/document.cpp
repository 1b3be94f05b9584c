/*
 * Builds a Value tree from JSON text by recursive descent over one shared TextReader. read_value
 * looks at the first byte after whitespace and goes to read_container or read_scalar; containers
 * call read_value again for their contents, handing down the same ObjectMembers policy, so nested
 * objects treat repeated keys as the outermost one does. The reader holds the position, so each
 * step must consume its own bytes before the next starts.
 */
#include "src/json/document.h"

#include <algorithm>
#include <unordered_set>

#include "src/json/messages.h"

namespace holven::json {
namespace {

Result<Value, JsonError> read_array_members(TextReader& reader, ObjectMembers members) {
  Array elements;
  for (bool first = true;; first = false) {
    HOLVEN_TRY_ASSIGN(bool more, reader.next_element(first));
    if (!more) break;
    HOLVEN_TRY_ASSIGN(Value element, read_value(reader, members));
    elements.push_back(std::move(element));
  }
  return Value(std::move(elements));
}

// Stable sort by key, then the last of each run of equal keys.
Object last_wins_sorted(Object members) {
  // Stability keeps equal keys in text order, which is what makes the last of a run the latest
  // one: b:1, a:2, b:3 sorts to a:2, b:1, b:3 and ends as a:2, b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  Object out;
  out.reserve(members.size());
  for (auto& m : members) {
    if (!out.empty() && out.back().first == m.first) {
      out.back().second = std::move(m.second);
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

Result<Value, JsonError> read_object_members(TextReader& reader, ObjectMembers policy) {
  Object members;
  std::unordered_set<std::string> seen;
  for (bool first = true;; first = false) {
    HOLVEN_TRY_ASSIGN(std::optional<std::string> key, reader.next_key(first));
    if (!key) break;
    // Tested before the colon and value are read, so a repeated key is reported ahead of any error
    // in its value. Under the other policies `seen` stays empty.
    if (policy == ObjectMembers::RefuseDuplicates && !seen.insert(*key).second) {
      return Err(duplicate_field(*key));
    }
    HOLVEN_TRY(reader.parse_colon());
    HOLVEN_TRY_ASSIGN(Value value, read_value(reader, policy));
    members.emplace_back(std::move(*key), std::move(value));
  }
  if (policy == ObjectMembers::LastWins) members = last_wins_sorted(std::move(members));
  return Value::object_in_order(std::move(members));
}

// An array or object: the nesting budget, the members, then the closing
// bracket. An error of the members wins over one of the closing bracket and
// is given the position reached after trying to close.
Result<Value, JsonError> read_container(TextReader& reader, char open, ObjectMembers policy) {
  HOLVEN_TRY(reader.enter());
  reader.eat();
  Result<Value, JsonError> members =
      open == '[' ? read_array_members(reader, policy) : read_object_members(reader, policy);
  // Comes before the check of `members`, so the nesting level taken by enter is given back after a
  // failure too.
  reader.leave();
  Result<void, JsonError> closed = open == '[' ? reader.end_array() : reader.end_object();
  if (!members.ok()) return Err(reader.fix_position(std::move(members).error()));
  if (!closed.ok()) return Err(std::move(closed).error());
  return members;
}

Result<Value, JsonError> read_scalar(TextReader& reader, char c) {
  switch (c) {
    // The first letter alone selects the literal, so it is eaten and only the remaining letters
    // are compared.
    case 'n': reader.eat(); HOLVEN_TRY(reader.parse_ident("ull")); return Value();
    case 't': reader.eat(); HOLVEN_TRY(reader.parse_ident("rue")); return Value(true);
    case 'f': reader.eat(); HOLVEN_TRY(reader.parse_ident("alse")); return Value(false);
    case '"': {
      reader.eat();
      HOLVEN_TRY_ASSIGN(std::string s, reader.parse_string());
      return Value(std::move(s));
    }
    case '-': {
      reader.eat();
      HOLVEN_TRY_ASSIGN(Number n, reader.parse_number(true));
      return Value(n);
    }
    default: break;
  }
  if (c >= '0' && c <= '9') {
    // Unlike the minus sign above, the digit is not eaten first, as it belongs to the number
    // parse_number has to read.
    HOLVEN_TRY_ASSIGN(Number n, reader.parse_number(false));
    return Value(n);
  }
  return Err(reader.peek_error(SyntaxError::ExpectedSomeValue));
}

Result<Value, JsonError> parse_whole(std::string_view text, ObjectMembers policy) {
  TextReader reader(text);
  HOLVEN_TRY_ASSIGN(Value value, read_value(reader, policy));
  // Without this, text after a complete value, such as the 2 in "1 2", would go unnoticed.
  HOLVEN_TRY(reader.end());
  return value;
}

}  // namespace

Result<Value, JsonError> read_value(TextReader& reader, ObjectMembers members) {
  std::optional<char> c = reader.skip_whitespace();
  // Empty or all-whitespace text ends here, as does input that stops where a member's value is
  // due.
  if (!c) return Err(reader.peek_error(SyntaxError::EofWhileParsingValue));
  if (*c == '[' || *c == '{') return read_container(reader, *c, members);
  return read_scalar(reader, *c);
}

Result<Value, JsonError> parse_document(std::string_view text) { return parse_whole(text, ObjectMembers::RefuseDuplicates); }

Result<Value, JsonError> parse_value(std::string_view text) { return parse_whole(text, ObjectMembers::LastWins); }

}  // namespace holven::json
