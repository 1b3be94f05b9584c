/*
 * Pins how failures become a CommandError with a code, a message and a retryable flag. One route
 * guesses the code from the words of a message, the other translates a broker's numbered code
 * through a fixed table and keeps the broker's own flag. The last test checks that streaming an
 * error to a writer and turning it into a JSON value give the same text, with the optional field
 * name at the end.
 */
#include "app/records/command_error.h"

#include <gtest/gtest.h>

#include "src/json/value_writer.h"

namespace holven::records {
namespace {

using protocol::BrokerErrorCode;
using protocol::BrokerErrorDto;

TEST(CommandErrorClassifier, RulesInOrder) {
  struct Row {
    std::string message;
    std::string code;
    bool retryable;
  };
  // Many rows hold phrases of two rules, and the expected code shows which rule comes first.
  // "permission denied while the volume is locked" gives sourceLocked, so the lock rule must run
  // before the permission rule; moving it later would turn that row into permissionDenied.
  // Matching is by substring and ignores ASCII case: "unlocked" contains "locked" and therefore
  // also reads as sourceLocked.
  const Row rows[] = {
      {"", "io", true},
      {"The drive is LOCKED", "sourceLocked", true},
      {"The volume was unlocked meanwhile", "sourceLocked", true},
      // Kept on purpose: a busy catalog reads as a locked source.
      {"catalog database error: database is locked", "sourceLocked", true},
      {"The destination is unavailable", "destinationUnverified", true},
      {"The source is unavailable", "sourceUnavailable", true},
      {"Source capacity is unavailable", "sourceUnavailable", true},
      {"Source identity is unavailable", "sourceUnavailable", true},
      {"Capacity is unavailable", "io", true},
      {"The PhotoRec engine is unavailable", "engineUnavailable", false},
      {"The engine is unavailable for physical-device recovery", "sourceUnsupported", false},
      {"Scan cancelled by the user", "cancelled", true},
      // Kept on purpose: any "cancel" decides, whatever the sentence says.
      {"Could not cancel the scan because the file was missing", "cancelled", true},
      {"permission denied while the volume is locked", "sourceLocked", true},
      {"PERMISSION DENIED", "permissionDenied", true},
      {"The disk has no media", "noMedia", true},
      {"The drive does not contain readable media", "noMedia", true},
      {"The folder changed while scanning", "sourceChanged", true},
      {"The selection token is stale", "sourceChanged", true},
      {"The destination is on the source disk", "unsafeDestination", true},
      {"The workspace is on the source", "unsafeDestination", true},
      {"The destination could not be verified", "destinationUnverified", true},
      // "destination" without one of rule 5's phrases goes on to later rules.
      {"destination busy", "busy", true},
      {"Administrator approval is required", "permissionDenied", true},
      {"This disk is a composite volume", "sourceUnsupported", false},
      {"Unsupported filesystem", "sourceUnsupported", false},
      {"The disk was disconnected", "sourceUnavailable", true},
      {"Close files and apps, then try again", "busy", true},
      // "engine" without "unavailable" goes on to rule 11.
      {"engine cancelled", "cancelled", true},
      {"The engine crashed", "io", true},
      // Letters outside ASCII keep their case in the copy.
      {"\xC3\x9C" "NLOCK", "io", true},
      {"disk full", "io", true},
      // A job that only a delete can end: the same try again cannot succeed,
      // and no read or write failed.
      {"Deleting this job stopped before its working image was removed. Delete it again to remove what is left",
       "unknown", false},
      {"The working image of this scan is missing, so it cannot be resumed. Reconnect the drive that holds it if it "
       "was removed; otherwise delete the job",
       "unknown", false},
      {"A filesystem analysis cannot be resumed. Start the analysis again, or delete this job to remove its working "
       "image",
       "unknown", false},
      // A broker of an earlier session still imaging: a busy source, never
      // "cancelled", whether a resume or a delete asked.
      {"The source is busy: an earlier session is still imaging it. Wait for it to finish, or stop it on the Jobs "
       "screen, before resuming",
       "busy", true},
      {"The source is busy: an earlier session is still imaging it into this job's files. Wait for it to finish, or "
       "stop it on the Jobs screen, before deleting the job",
       "busy", true},
  };
  // Both entry points must agree on each row. The message has to come back exactly as given, so
  // any lowercasing done for matching must not reach the result: "The drive is LOCKED" keeps its
  // capitals.
  for (const auto& row : rows) {
    CommandError owned = classify_error_message(row.message);
    EXPECT_EQ(owned.code, row.code) << row.message;
    EXPECT_EQ(owned.retryable, row.retryable) << row.message;
    EXPECT_EQ(owned.message, row.message);
    EXPECT_EQ(classify_error_message_str(row.message), owned) << row.message;
  }
}

TEST(CommandErrorFromBroker, ConversionTableByIndex) {
  // The position in this array is the numeric value of the broker code, so reordering or inserting
  // enumerators breaks the pairing. Several broker codes share one word: indexes 2, 4 and 12 all
  // become permissionDenied, and 0, 1, 3 and 17 all become unknown.
  const std::string_view expected[18] = {
      "unknown",          "unknown",           "permissionDenied", "unknown",       "permissionDenied",
      "sourceUnavailable", "sourceLocked",     "sourceUnsupported", "noMedia",      "sourceUnavailable",
      "sourceChanged",    "unsafeDestination", "permissionDenied", "engineUnavailable", "busy",
      "cancelled",        "io",                "unknown"};
  for (std::size_t i = 0; i < 18; ++i) {
    // The flag is carried over from the broker rather than derived from the code, so both values
    // are tried with each code.
    for (bool retryable : {false, true}) {
      auto code = static_cast<BrokerErrorCode>(i);
      CommandError e = CommandError::from_broker_error(BrokerErrorDto{code, "M", retryable, "field"});
      EXPECT_EQ(e.code, expected[i]) << protocol::word(code);
      EXPECT_EQ(e.message, "M");
      EXPECT_EQ(e.retryable, retryable);
    }
  }
  // Shows the difference from the text rules: a message that reads as sourceLocked is marked
  // retryable there, but here the broker's false stands.
  EXPECT_EQ(CommandError::from_broker_error(BrokerErrorDto{BrokerErrorCode::Locked, "in use", false, std::nullopt}),
            (CommandError{"sourceLocked", "in use", false}));
  EXPECT_EQ(protocol::word(BrokerErrorCode::InvalidRequest), "invalidRequest");
  EXPECT_EQ(protocol::word(BrokerErrorCode::Internal), "internal");
}

TEST(CommandErrorJson, BothWritersGiveCodeMessageRetryable) {
  CommandError e = CommandError::make("workspaceUnavailable", "Path \"/x\"\n\xff", true);
  json::Writer out;
  e.write(out);
  // The byte 0xFF cannot occur in UTF-8, so the output carries the replacement character U+FFFD,
  // bytes EF BF BD, in its place. Those bytes sit in an ordinary literal between the raw ones
  // because raw strings do not interpret escapes; the \n before them is therefore a backslash and
  // an n, as JSON requires.
  const std::string expected = R"({"code":"workspaceUnavailable","message":"Path \"/x\"\n)" "\xEF\xBF\xBD" R"(","retryable":true})";
  EXPECT_EQ(out.text(), expected);
  // The move gives up e, so this comparison has to come after the streamed one.
  EXPECT_EQ(json::to_text(std::move(e).into_value()), expected);
  // A refusal of a request field's folder names the field, last.
  CommandError about = CommandError::make("io", "No", true).about("imageWorkspacePath");
  json::Writer named;
  about.write(named);
  const std::string with_field = R"({"code":"io","message":"No","retryable":true,"field":"imageWorkspacePath"})";
  EXPECT_EQ(named.text(), with_field);
  EXPECT_EQ(json::to_text(std::move(about).into_value()), with_field);
}

}  // namespace
}  // namespace holven::records
