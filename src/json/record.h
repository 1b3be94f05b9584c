// Declarative record readers. A record's reader is a table of its fields in
// declared order: the JSON key, how the value is read, and whether the field
// may be left out. `read_record` then accepts the record in any reading
// setting (deserializer.h) as an object or as an array of its fields:
//
//   constexpr json::FieldSpec<ResolveSourceVolumeRequest> kFields[] = {
//       {"sourcePath", json::field<&ResolveSourceVolumeRequest::source_path, json::read_text>,
//        json::Presence::Required},
//   };
//   constexpr json::RecordSpec<ResolveSourceVolumeRequest> kSpec{
//       "struct ResolveSourceVolumeRequest", kFields, json::UnknownKeys::Ignore};
//   auto request = json::read_record(deserializer, kSpec);
//
// Object form: members in the order the deserializer gives them; a key that
// is not a field is refused ("unknown field `k`, expected ...") or skipped
// unread; a field met twice is "duplicate field `k`" before its value is
// read; a value that breaks its rule fails at once; afterwards the first
// Required field not met, in declared order, is "missing field `k`".
// Array form: the fields by position; an array that ends before a field that
// is not Defaulted is "invalid length <n>, expected <name> with <N>
// elements"; what happens to extra elements is the setting's rule.
//
// Fields that are not met keep the value the record has when it is
// value-initialised, so a record's defaults are its member initialisers.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/json/deserializer.h"

namespace holven::json {

enum class Presence : std::uint8_t {
  Required,   // object: "missing field"; array: its position must be there
  Optional,   // object: may be missing (keeps its default); array: position required
  Defaulted,  // may be missing in both forms (keeps its default)
};

enum class UnknownKeys : std::uint8_t { Refuse, Ignore };

template <class T>
struct FieldSpec {
  std::string_view key;
  Result<void, JsonError> (*read)(Deserializer&, T&);
  Presence presence;
};

template <class T>
struct RecordSpec {
  // What the record is called in messages: "struct RecoveryItem",
  // "struct variant RecoverySourceRef::Folder".
  std::string_view name;
  std::span<const FieldSpec<T>> fields;
  UnknownKeys unknown_keys;
};

// The type-independent part of a record spec.
struct FieldShape {
  std::string_view key;
  Presence presence;
};

// Walks an object or array by a record's field shapes and calls `read_field`
// for each value met; shared by every record type.
class RecordVisitorBase : public StructVisitor {
 public:
  Result<void, JsonError> visit_map(MapAccess& map) override;
  Result<void, JsonError> visit_seq(SeqAccess& seq) override;

 protected:
  RecordVisitorBase(std::string_view name, UnknownKeys unknown_keys) : name_(name), unknown_keys_(unknown_keys) {}
  virtual std::size_t field_count() const = 0;
  virtual FieldShape shape(std::size_t i) const = 0;
  virtual Result<void, JsonError> read_field(std::size_t i, Deserializer& d) = 0;

 private:
  std::ptrdiff_t index_of(std::string_view key) const;
  JsonError unknown_key(std::string_view key) const;
  JsonError too_short(std::size_t length) const;

  std::string_view name_;
  UnknownKeys unknown_keys_;
};

template <class T>
class RecordVisitor final : public RecordVisitorBase {
 public:
  RecordVisitor(const RecordSpec<T>& spec, T& out)
      : RecordVisitorBase(spec.name, spec.unknown_keys), spec_(spec), out_(out) {}

 private:
  std::size_t field_count() const override { return spec_.fields.size(); }
  FieldShape shape(std::size_t i) const override { return {spec_.fields[i].key, spec_.fields[i].presence}; }
  Result<void, JsonError> read_field(std::size_t i, Deserializer& d) override { return spec_.fields[i].read(d, out_); }

  const RecordSpec<T>& spec_;
  T& out_;
};

// Reads one record; on failure nothing of it is returned.
template <class T>
Result<T, JsonError> read_record(Deserializer& d, const RecordSpec<T>& spec) {
  T out{};
  RecordVisitor<T> visitor(spec, out);
  HOLVEN_TRY(d.read_struct(visitor, spec.name));
  return out;
}

// An array of records, each read by `spec`, in order.
template <class T>
Result<std::vector<T>, JsonError> read_record_list(Deserializer& d, const RecordSpec<T>& spec) {
  class Visitor final : public SeqVisitor {
   public:
    Visitor(const RecordSpec<T>& spec, std::vector<T>& out) : spec_(spec), out_(out) {}
    Result<void, JsonError> visit_seq(SeqAccess& seq) override {
      for (;;) {
        HOLVEN_TRY_ASSIGN(Deserializer * element, seq.next_element());
        if (element == nullptr) return {};
        HOLVEN_TRY_ASSIGN(T record, read_record(*element, spec_));
        out_.push_back(std::move(record));
      }
    }

   private:
    const RecordSpec<T>& spec_;
    std::vector<T>& out_;
  };
  std::vector<T> out;
  Visitor visitor(spec, out);
  HOLVEN_TRY(d.read_seq(visitor, "a sequence"));
  return out;
}

// The field number of `key` (exact, case-sensitive, whole key), or the
// number of fields when the key is none of them.
template <class T>
std::size_t field_index(const RecordSpec<T>& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].key == key) return i;
  }
  return spec.fields.size();
}

namespace detail {
template <class M>
struct MemberOf;
template <class R, class F>
struct MemberOf<F R::*> {
  using Record = R;
  using Field = F;
};
}  // namespace detail

// A field rule: reads the value with `Reader` (a function
// Result<F, JsonError>(Deserializer&)) into the member `Member`.
template <auto Member, auto Reader>
Result<void, JsonError> field(Deserializer& d, typename detail::MemberOf<decltype(Member)>::Record& record) {
  auto value = Reader(d);
  if (!value.ok()) return Err(std::move(value).error());
  record.*Member = std::move(value).value();
  return {};
}

}  // namespace holven::json
