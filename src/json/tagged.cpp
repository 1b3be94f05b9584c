/*
 * Splits a tagged record into its variant number and the remaining content. The visitor finds the
 * tag in an object or at the head of an array and buffers the rest, because the record type is not
 * known until the tag is read. read_tagged takes the result only after the visit has succeeded.
 */
#include "src/json/tagged.h"

#include <optional>

namespace holven::json {
namespace {

class TagVisitor final : public StructVisitor {
 public:
  explicit TagVisitor(const TagSpec& spec) : spec_(spec) {}

  Result<void, JsonError> visit_map(MapAccess& map) override {
    Object rest;
    for (;;) {
      HOLVEN_TRY_ASSIGN(std::optional<std::string> key, map.next_key());
      if (!key) break;
      // variant_ doubles as the mark that the tag was met, so a second tag fails before its value
      // is read.
      if (*key == spec_.key && variant_) return Err(duplicate_field(spec_.key));
      HOLVEN_TRY_ASSIGN(Deserializer * value, map.next_value());
      if (*key == spec_.key) {
        HOLVEN_TRY_ASSIGN(variant_, read_tag(*value));
        continue;
      }
      HOLVEN_TRY_ASSIGN(Value content, value->read_content());
      // The key can be moved because both comparisons with the tag are done.
      rest.emplace_back(std::move(*key), std::move(content));
    }
    // The tag may come after other members, so its absence is known only here. With the tag key
    // "kind", {"a":1,"kind":"x"} leaves {"a":1} as the body.
    if (!variant_) return Err(missing_field(spec_.key));
    body_ = Value::object_in_order(std::move(rest));
    return {};
  }

  Result<void, JsonError> visit_seq(SeqAccess& seq) override {
    HOLVEN_TRY_ASSIGN(Deserializer * first, seq.next_element());
    if (first == nullptr) return Err(missing_field(spec_.key));
    HOLVEN_TRY_ASSIGN(variant_, read_tag(*first));
    Array rest;
    for (;;) {
      HOLVEN_TRY_ASSIGN(Deserializer * element, seq.next_element());
      if (element == nullptr) break;
      HOLVEN_TRY_ASSIGN(Value content, element->read_content());
      rest.push_back(std::move(content));
    }
    body_ = Value(std::move(rest));
    return {};
  }

  // Needs a successful visit first: it dereferences variant_ unchecked and moves body_ out, so it
  // is meant to be called once.
  TaggedContent take() { return TaggedContent{*variant_, std::move(body_)}; }

 private:
  Result<std::optional<std::size_t>, JsonError> read_tag(Deserializer& d) {
    HOLVEN_TRY_ASSIGN(std::size_t index, d.read_identifier(spec_.variants, "variant identifier"));
    return std::optional<std::size_t>(index);
  }

  const TagSpec& spec_;
  std::optional<std::size_t> variant_;
  Value body_;
};

}  // namespace

Result<TaggedContent, JsonError> read_tagged(Deserializer& d, const TagSpec& spec) {
  TagVisitor visitor(spec);
  HOLVEN_TRY(d.read_struct(visitor, spec.expected));
  return visitor.take();
}

}  // namespace holven::json
