/*
 * Converts the broker's error record to and from JSON. Reading follows the field table through the
 * shared record reader, while writing names the members by hand, so a change to the record has to
 * be made in both.
 */
#include "app/privileged/protocol/broker_error.h"

#include "src/json/readers.h"
#include "src/json/record.h"

namespace holven::protocol {
namespace {

using json::field;
using json::Presence;

constexpr json::FieldSpec<BrokerErrorDto> kFields[] = {
    {"code", field<&BrokerErrorDto::code, json::read_word<BrokerErrorCode, kBrokerErrorCodeWords>>, Presence::Required},
    {"message", field<&BrokerErrorDto::message, json::read_text>, Presence::Required},
    {"retryable", field<&BrokerErrorDto::retryable, json::read_boolean>, Presence::Required},
    {"field", field<&BrokerErrorDto::field, json::read_optional_text>, Presence::Optional},
};
// Because unknown keys are refused, a member added to write_broker_error without a row in kFields
// makes the whole record unreadable.
constexpr json::RecordSpec<BrokerErrorDto> kSpec{"struct BrokerErrorDto", kFields, json::UnknownKeys::Refuse};

}  // namespace

void write_broker_error(RecordOut& out, const BrokerErrorDto& error) {
  out.begin()
      .word("code", word(error.code))
      .text("message", error.message)
      .boolean("retryable", error.retryable)
      .text("field", error.field)
      .end();
}

Result<BrokerErrorDto, json::JsonError> read_broker_error(json::Deserializer& d) { return json::read_record(d, kSpec); }

}  // namespace holven::protocol
