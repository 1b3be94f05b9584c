/*
 * Pins the text and number forms that the catalog stores, reads back or shows in errors: error
 * messages, status words, times, integers, identities and blanks. Most tests feed one pure
 * conversion with values at and just past its limits, and no database is opened. Conversions that
 * can fail return a result whose error is read only after the failure is established, while the
 * word parsers and normalize_hex_identity answer with an empty optional. A change to an expected
 * string here may mean that rows already stored can no longer be read.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/catalog/catalog_error.h"
#include "app/catalog/stored_forms.h"
#include "app/catalog/white_space.h"
#include "app/storage/directory_identity.h"

namespace holven::catalog {
namespace {

TEST(CatalogErrorText, EveryVariantHasItsFixedText) {
  struct Case {
    CatalogError error;
    std::string text;
  };
  // Each text is a fixed prefix followed by the detail passed in. The SQLite code 1 does not
  // appear, the size errors print the refused value before the upper limit, and a negative schema
  // version keeps its sign.
  const Case cases[] = {
      {CatalogError::database(DatabaseError::sqlite(1, "no such table: jobs")),
       "catalog database error: no such table: jobs"},
      {CatalogError::filesystem(platform::IoError::of(platform::IoErrorKind::PermissionDenied, "mkdir /x: denied")),
       "catalog filesystem error: mkdir /x: denied"},
      {CatalogError::serialization("key must be a string"), "catalog serialization error: key must be a string"},
      {CatalogError::job_not_found("job-7"), "catalog job not found: job-7"},
      {CatalogError::invalid_argument("job id cannot be empty"), "invalid catalog argument: job id cannot be empty"},
      {CatalogError::invalid_result_page_size(0, 100), "invalid result page size 0; expected 1..=100"},
      {CatalogError::invalid_recovery_batch_size(1001, 1000), "invalid recovery batch size 1001; expected 1..=1000"},
      {CatalogError::value_out_of_range("item size"), "catalog value does not fit SQLite integer: item size"},
      {CatalogError::unsupported_schema_version(8), "unsupported catalog schema version 8"},
      {CatalogError::unsupported_schema_version(-1), "unsupported catalog schema version -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(CatalogErrorText, ConversionFailureCarriesColumnStorageAndCause) {
  InvalidCatalogData data{"invalid job status Ready"};
  EXPECT_EQ(data.display(), "invalid job status Ready");
  // The debug form adds the type name and puts the text in quotes, whereas display gives the bare
  // text.
  EXPECT_EQ(data.debug(), "InvalidCatalogData(\"invalid job status Ready\")");

  CatalogError error = invalid_data(3, StorageClass::Text, data.text);
  // Stops the test on another kind, because the next lines read the database part of the error.
  ASSERT_EQ(error.kind(), CatalogErrorKind::Database);
  EXPECT_EQ(error.database_error().column, 3);
  EXPECT_EQ(error.database_error().storage, StorageClass::Text);
  // rfind with position 0 can match only at the start, so this is a prefix check. The cause may
  // stand anywhere after it.
  EXPECT_EQ(error.text().rfind("catalog database error: ", 0), 0u);
  EXPECT_NE(error.text().find("invalid job status Ready"), std::string::npos);
}

TEST(StoredWords, RoundTripAndRefuseOtherSpellings) {
  // Walks the table by index and casts the index to the enum, so the enumerators must run from 0
  // without gaps and in step with the table. A new status needs a table entry as well.
  for (std::size_t i = 0; i < kStoredJobStatus.size(); ++i) {
    auto status = static_cast<JobStatus>(i);
    EXPECT_EQ(parse_job_status(stored_word(status)), status);
  }
  for (std::size_t i = 0; i < kStoredAcquisitionStatus.size(); ++i) {
    auto status = static_cast<AcquisitionStatus>(i);
    EXPECT_EQ(parse_acquisition_status(stored_word(status)), status);
  }
  for (std::size_t i = 0; i < kStoredRecoveryState.size(); ++i) {
    auto state = static_cast<RecoveryState>(i);
    EXPECT_EQ(parse_recovery_state(stored_word(state)), state);
  }
  // Literal words are needed beside the round trips, which would still pass if a word were
  // misspelt the same way for writing and reading.
  EXPECT_EQ(stored_word(AcquisitionStatus::CompletedWithUnreadableRegions), "completed_with_unreadable_regions");
  EXPECT_EQ(stored_word(RecoveryState::NotRequested), "not_requested");
  EXPECT_EQ(stored_word(ResultOrigin::OfficeCheckpoint), "office_checkpoint");
  EXPECT_EQ(parse_result_origin("filesystem_undelete"), ResultOrigin::FilesystemUndelete);
  EXPECT_EQ(parse_preview_kind("document"), PreviewKind::Document);
  EXPECT_EQ(parse_confidence("medium"), Confidence::Medium);

  // The JSON spelling, other case and blanks are not stored words.
  EXPECT_FALSE(parse_recovery_state("notRequested"));
  // Parsing is exact: it neither folds case nor trims, so a stored value with either difference is
  // refused rather than repaired.
  EXPECT_FALSE(parse_job_status("Ready"));
  EXPECT_FALSE(parse_job_status(" ready"));
  EXPECT_FALSE(parse_confidence("HIGH"));
  EXPECT_FALSE(parse_result_origin("existingFile"));
}

TEST(CatalogTime, MillisecondsSinceEpoch) {
  using namespace std::chrono;
  using TimePoint = system_clock::time_point;
  EXPECT_EQ(millis_since_epoch(TimePoint{}).value(), 0u);
  // 1999999999 ns are 1999.999999 ms; the fraction is cut off, not rounded up to 2000.
  EXPECT_EQ(millis_since_epoch(TimePoint{nanoseconds(1999999999)}).value(), 1999u);
  EXPECT_EQ(millis_since_epoch(TimePoint{seconds(1700000000) + nanoseconds(123456789)}).value(), 1700000000123u);

  auto before = millis_since_epoch(TimePoint{} - hours(24 * 200));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text(), "invalid catalog argument: system clock is before Unix epoch");
  // One nanosecond before the epoch would become 0 if it were first truncated to milliseconds, so
  // the sign has to be judged on the full-precision time.
  EXPECT_FALSE(millis_since_epoch(TimePoint{} - nanoseconds(1)).ok());
}

TEST(SqlIntegerRange, LargestSignedValueFitsOneMoreDoesNot) {
  // 2^63 - 1 is the last value that fits. One more is refused instead of wrapping to a negative
  // number, and the label passed in names the value in the error.
  EXPECT_EQ(to_sql_integer(9223372036854775807ull, "x").value(), INT64_MAX);
  auto too_big = to_sql_integer(9223372036854775808ull, "item size");
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().text(), "catalog value does not fit SQLite integer: item size");
}

TEST(HexIdentity, NormalisedOrRefused) {
  const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = digits;
  // toupper is defined only for unsigned char values and EOF, hence the cast before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // Blanks at the ends are trimmed and letters lowered, after which exactly 64 hex digits must
  // remain. The refused rows have 63 digits, 65 digits, a g in the last place, and a blank in the
  // middle that keeps the length at 64.
  const Case cases[] = {
      {digits, digits},
      {" " + upper + "\n", digits},
      {"\u3000" + digits + "\u00a0", digits},  // Unicode blanks trimmed too
      {digits.substr(1), std::nullopt},
      {digits + "0", std::nullopt},
      {digits.substr(1) + "g", std::nullopt},
      {digits.substr(0, 32) + " " + digits.substr(33), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_hex_identity(c.input), c.expected) << c.input;
}

TEST(CanonicalUuid, LowerCaseHyphenatedOnly) {
  EXPECT_TRUE(is_canonical_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_canonical_uuid("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(is_canonical_uuid("{123e4567-e89b-12d3-a456-426614174000}"));
  EXPECT_FALSE(is_canonical_uuid("123e4567e89b12d3a456426614174000"));
  // The leading blank makes up for a missing last digit, so the length is still 36 and a length
  // check alone would accept it.
  EXPECT_FALSE(is_canonical_uuid(" 123e4567-e89b-12d3-a456-42661417400"));
  // Again 36 characters, but with an underscore where the last hyphen belongs, so each separator
  // has to be checked.
  EXPECT_FALSE(is_canonical_uuid("123e4567-e89b-12d3-a456_426614174000"));
}

TEST(ReadChecks, LabelsAndColumns) {
  EXPECT_EQ(checked_non_negative(5, 0, "size").value(), 5u);
  // The column index and label passed in come back in the error, which tells a reader which stored
  // field was bad.
  auto negative = checked_non_negative(-1, 8, "size");
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().database_error().column, 8);
  EXPECT_EQ(negative.error().database_error().message, "negative size");

  // A null column is a valid absence and passes through as an empty optional, without an error.
  EXPECT_EQ(checked_optional_non_negative(std::nullopt, 6, "finished_at_ms").value(), std::nullopt);
  // Zero is refused here, and 1 is the smallest value accepted.
  auto zero = checked_optional_positive(0, 22, "output_media_capacity_bytes");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().database_error().message, "non-positive output_media_capacity_bytes");
  EXPECT_EQ(checked_optional_positive(1, 22, "x").value(), 1u);

  EXPECT_TRUE(expect_one_job_row(1, "a").ok());
  EXPECT_EQ(expect_one_job_row(0, "a").error().text(), "catalog job not found: a");
  // Any count but one fails, and two rows are reported with the same kind as none.
  EXPECT_EQ(expect_one_job_row(2, "a").error().kind(), CatalogErrorKind::JobNotFound);
}

TEST(WhiteSpace, UnicodeBlanksTrimAndSplit) {
  // Only the ends are trimmed; the blank between a and b stays.
  EXPECT_EQ(trim_white_space("\t a b \u2003"), "a b");
  EXPECT_TRUE(is_blank(" \u00a0\u3000\n"));
  EXPECT_FALSE(is_blank(" x "));
  const std::vector<std::string_view> expected = {"photo", "2024", "caf\u00e9"};
  // The escape takes exactly four hex digits, so the text after photo is a no-break space followed
  // by 2024. The line separator and the space after it form one gap, and no empty word comes out
  // between them or at the ends.
  EXPECT_EQ(split_white_space("  photo\u00a02024\u2028 caf\u00e9 "), expected);
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(DirectoryIdentityText, LowerHexWithoutLeadingZeros) {
  // Both numbers are written in lower-case hex without padding, so 0x00FF becomes ff. Zero still
  // gives one digit, and the largest values give 8 and 16 digits.
  EXPECT_EQ(text_form(DirectoryIdentity{0x1A2B, 0x00FF}), "windows:1a2b:ff");
  EXPECT_EQ(text_form(DirectoryIdentity{0, 0}), "windows:0:0");
  EXPECT_EQ(text_form(DirectoryIdentity{0xFFFFFFFF, UINT64_MAX}), "windows:ffffffff:ffffffffffffffff");
}

}  // namespace
}  // namespace holven::catalog
