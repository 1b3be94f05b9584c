/*
 * Reads single values and lists of strings by passing the deserializer a limit and the expectation
 * text for its errors. The integer readers differ only in their limit, name and result type, and
 * the list reader drives a visitor that calls read_text for each element. Errors are passed on
 * unchanged.
 */
#include "src/json/readers.h"

#include <limits>

namespace holven::json {
namespace {

class TextListVisitor final : public SeqVisitor {
 public:
  explicit TextListVisitor(std::vector<std::string>& out) : out_(out) {}

  Result<void, JsonError> visit_seq(SeqAccess& seq) override {
    // Runs until next_element gives null, the end of the array. The first bad element stops the
    // loop, with the earlier ones already in out_.
    for (;;) {
      HOLVEN_TRY_ASSIGN(Deserializer * element, seq.next_element());
      if (element == nullptr) return {};
      HOLVEN_TRY_ASSIGN(std::string text, read_text(*element));
      out_.push_back(std::move(text));
    }
  }

 private:
  std::vector<std::string>& out_;
};

template <class T>
Result<T, JsonError> read_unsigned_as(Deserializer& d, std::string_view name) {
  // The cast below relies on read_unsigned keeping to the limit given here, which is 255 for
  // std::uint8_t.
  HOLVEN_TRY_ASSIGN(std::uint64_t value, d.read_unsigned(std::numeric_limits<T>::max(), name));
  return static_cast<T>(value);
}

}  // namespace

Result<std::string, JsonError> read_text(Deserializer& d) { return d.read_string("a string"); }

Result<bool, JsonError> read_boolean(Deserializer& d) { return d.read_bool("a boolean"); }

Result<std::uint8_t, JsonError> read_u8(Deserializer& d) { return read_unsigned_as<std::uint8_t>(d, "u8"); }
Result<std::uint16_t, JsonError> read_u16(Deserializer& d) { return read_unsigned_as<std::uint16_t>(d, "u16"); }
Result<std::uint32_t, JsonError> read_u32(Deserializer& d) { return read_unsigned_as<std::uint32_t>(d, "u32"); }
Result<std::uint64_t, JsonError> read_u64(Deserializer& d) { return read_unsigned_as<std::uint64_t>(d, "u64"); }
// Uses a fixed 64-bit type, so the accepted range does not depend on the platform's size_t.
Result<std::uint64_t, JsonError> read_usize(Deserializer& d) { return read_unsigned_as<std::uint64_t>(d, "usize"); }

Result<std::int32_t, JsonError> read_i32(Deserializer& d) {
  HOLVEN_TRY_ASSIGN(std::int64_t value, d.read_signed(std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max(), "i32"));
  return static_cast<std::int32_t>(value);
}

Result<std::vector<std::string>, JsonError> read_text_list(Deserializer& d) {
  std::vector<std::string> out;
  TextListVisitor visitor(out);
  // On failure this returns the error, and the partly filled vector is dropped.
  HOLVEN_TRY(d.read_seq(visitor, "a sequence"));
  return out;
}

}  // namespace holven::json
