/*
 * Builds and searches the member list of an object, either sorted with unique keys or in the order
 * given.
 */
#include "src/json/value.h"

#include <algorithm>

namespace holven::json {

Value Value::object(std::initializer_list<Member> members) {
  Value v{Object{}};
  for (const auto& [key, value] : members) v.insert(key, value);
  return v;
}

Value Value::object_in_order(Object members) { return Value(std::move(members)); }

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  // A linear scan, since members kept in the order met need not be sorted.
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Value::insert(std::string key, Value value) {
  Object& members = as_object();
  // The binary search relies on ascending keys, so on an object filled out of order by push_member
  // it can miss an existing key and add a second one.
  auto at = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (at != members.end() && at->first == key) {
    at->second = std::move(value);
  } else {
    members.emplace(at, std::move(key), std::move(value));
  }
}

void Value::push_member(std::string key, Value value) { as_object().emplace_back(std::move(key), std::move(value)); }

}  // namespace holven::json
