// Random and truncated JSON fed to every reader of the JSON toolkit and of
// the page's records: each must answer with a value or a refusal, never
// crash, throw or touch memory it does not own (run under the sanitizers).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/records/command_error.h"
#include "app/records/recover_selection.h"
#include "app/records/recovery_item_json.h"
#include "app/records/recovery_manifest.h"
#include "app/records/result_filter_reader.h"
#include "app/records/result_requests.h"
#include "app/records/scan_requests.h"
#include "app/storage/source_ref.h"
#include "src/json/document.h"
#include "src/json/text_deserializer.h"
#include "src/json/tree_deserializer.h"

namespace holven::records {
namespace {

// The seeds give requests and items both as objects keyed by name and as arrays filled by
// position, so mutations start from texts that already get deep into a reader. Some numbers sit at
// the edge of the 64-bit ranges: 18446744073709551615 is the largest unsigned value,
// -9223372036854775809 is one below the smallest signed one.
const char* const kSeeds[] = {
    R"({"source":{"kind":"folder","path":"/d","expectedVolumeId":null},"scanKind":"quick","outputPath":null})",
    R"([["logicalVolume","v","t"],"deep",null,"/ws",true,false])",
    R"({"jobId":"j","selection":{"kind":"allMatching","filter":{"confidence":{"high":{}}},"excluded_ids":["a"]},"destinationPath":"/o"})",
    R"(["j",["explicit",["1","2"]],"/o"])",
    R"({"jobId":"j","filter":[null,"low","x",true,false],"cursor":18446744073709551615,"limit":0})",
    R"({"source":["diskImage","/a.img"],"workspacePath":"/w","thorough":false})",
    R"({"analysisJobId":"a","candidateId":"c","destinationPath":"/d","acknowledgeSystemVolumeRisk":true})",
    R"({"id":"a","sourcePath":"/s \u00e9\ud83d\ude00","displayName":"d","extension":null,"formatId":"f","formatName":"F","kind":"document","size":1,"modifiedUnixMs":2,"confidence":{"high":null},"origin":"carved","previewKind":"text","recoverable":true,"evidence":["x"],"note":[[{}]]})",
    R"(["a","/s","d",null,null,"F","document",1,null,"high","carved","text",true,[]])",
    R"({"sourcePath":"/home"})",
    "[1.5e300,-0,-9223372036854775809,\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]",
};

// Bytes that steer a mutation towards the interesting corners of JSON.
const std::string kAlphabet = "{}[]:,\"\\ nulltruefalse-0123456789.eE+kindpathu\x01\xff\xc3\xa9";

// Takes the text by value and edits the copy, so the caller can start every round from the same
// seed. Each of the one to four edits inserts, deletes or overwrites a single byte.
std::string mutate(std::string text, std::mt19937& rng) {
  std::uniform_int_distribution<int> edits(1, 4);
  for (int n = edits(rng); n > 0; --n) {
    // The range includes text.size() itself: there an insert appends, while the delete and
    // overwrite branches do nothing because of their bounds checks. This also keeps the range
    // valid once the text is empty.
    std::uniform_int_distribution<std::size_t> where(0, text.size());
    std::size_t at = where(rng);
    char c = kAlphabet[std::uniform_int_distribution<std::size_t>(0, kAlphabet.size() - 1)(rng)];
    switch (rng() % 3) {
      case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      case 1: if (at < text.size()) text.erase(at, 1); break;
      default: if (at < text.size()) text[at] = c; break;
    }
  }
  return text;
}

// A random value built from the records' own keys and words, so that deep
// paths of the readers are reached, not only the syntax errors.
std::string random_value(std::mt19937& rng, int depth) {
  static const char* const kKeys[] = {"kind", "path", "source", "scanKind", "jobId", "selection", "filter",
                                      "ids", "excluded_ids", "confidence", "id", "size", "evidence", "cursor",
                                      "limit", "thorough", "origin", "includeExistingFiles", "volumeId"};
  static const char* const kScalars[] = {"null", "true", "false", "0", "-1", "1.5", "18446744073709551616",
                                         "\"folder\"", "\"allMatching\"", "\"explicit\"", "\"high\"",
                                         "\"diskImage\"", "\"carved\"", "\"\"", "70000"};
  // Ends the recursion: at depth 5 the divisor is 1, so pick is 0 and a scalar comes back. Arrays
  // and objects can therefore nest at most five deep, at depths 0 to 4.
  int pick = static_cast<int>(rng() % (depth > 4 ? 1 : 3));
  if (pick == 0) return kScalars[rng() % std::size(kScalars)];
  int n = static_cast<int>(rng() % 5);
  std::string out = pick == 1 ? "[" : "{";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // Keys are drawn independently, so one object can hold the same key twice and reach the
    // duplicate-field refusals.
    if (pick == 2) out += "\"" + std::string(kKeys[rng() % std::size(kKeys)]) + "\":";
    out += random_value(rng, depth + 1);
  }
  return out + (pick == 1 ? "]" : "}");
}

// Every reader of the toolkit and the records, in every setting it has.
void feed(const std::string& text) {
  (void)json::parse_document(text);
  (void)read_recovery_manifest_line(text);
  (void)classify_error_message_str(text);
  {
    // Reading moves the reader forward through the text, so each deserializer gets a fresh one
    // that starts at the first byte.
    json::TextReader reader(text);
    json::TextDeserializer de(reader);
    (void)deserialize_recovery_item(de);
  }
  {
    json::TextReader reader(text);
    json::TextDeserializer de(reader);
    (void)read_recovery_source_ref(de);
  }
  {
    json::TextReader reader(text);
    json::TextDeserializer de(reader);
    (void)read_recover_selection(de);
  }
  auto value = json::parse_value(text);
  if (!value.ok()) {
    // A refused text must say where it went wrong. Without a parsed value the request and tree
    // readers below have nothing to work on.
    EXPECT_TRUE(value.error().has_position()) << text;
    return;
  }
  CommandArgs args = CommandArgs::json(json::Value::object({{"request", *value}}));
  (void)deserialize_start_scan_request(args);
  (void)deserialize_recover_request(args);
  (void)deserialize_list_scan_results_request(args);
  (void)deserialize_summarize_scan_results_request(args);
  (void)deserialize_resolve_source_volume_request(args);
  (void)deserialize_start_filesystem_analysis_request(args);
  (void)deserialize_start_filesystem_undelete_request(args);
  for (auto setting : {json::TreeSetting::ParsedValue, json::TreeSetting::BufferedContent}) {
    json::TreeDeserializer a(*value, setting);
    (void)read_result_filter(a);
    json::TreeDeserializer b(*value, setting);
    (void)read_recovery_source_ref(b);
    json::TreeDeserializer c(*value, setting);
    (void)read_recover_selection(c);
  }
}

TEST(ReaderFuzz, RandomAndTruncatedInputGetAnAnswer) {
  // The fixed seed keeps the generator's sequence the same from run to run, so a failing input
  // comes up again.
  std::mt19937 rng(20240611);
  int fed = 0;
  for (const char* seed : kSeeds) {
    std::string text = seed;
    // Cuts run from the empty text up to and including the whole seed, so the unbroken seed is fed
    // as well.
    for (std::size_t cut = 0; cut <= text.size(); ++cut, ++fed) feed(text.substr(0, cut));
    for (int i = 0; i < 150; ++i, ++fed) feed(mutate(text, rng));
  }
  for (int i = 0; i < 1500; ++i, ++fed) {
    std::string text = random_value(rng, 0);
    feed(text);
    feed(text.substr(0, rng() % (text.size() + 1)));
  }
  std::string random_bytes;
  for (int i = 0; i < 300; ++i, ++fed) {
    random_bytes.assign(rng() % 64, '\0');
    // The cast keeps the low eight bits, so zero bytes and bytes that are not valid UTF-8 occur
    // too.
    for (char& c : random_bytes) c = static_cast<char>(rng());
    feed(random_bytes);
  }
  // Neither text closes its 100000 arrays, so a reader that recursed once per level without a
  // limit could exhaust the stack. The second text puts them in a member that the item reader
  // skips.
  feed(std::string(100000, '['));
  feed("{\"note\":" + std::string(100000, '['));
  // Catches loops that quietly shrink: 11 seeds times 150 mutations, 1500 random values and 300
  // byte strings already make 3450, before the truncations are counted.
  EXPECT_GT(fed, 3000);
}

}  // namespace
}  // namespace holven::records
