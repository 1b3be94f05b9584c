// The JSON form of a TestDisk run result, in which a run crosses from the
// privileged broker back to the desktop (the "result" member of the broker's
// TestDisk results). Keys are camelCase; candidates and the undelete request
// are written and read only inside a run result.
//
// Writing: compact, every field in declared order, an absent optional value
// as null, enumerations as their words; the plan "undeleteAll" is the object
// {"undeleteAll":{"filesystem":...,"partitionNumber":...}}.
//
// Reading is strict. Each record is an object (keys in any order; unknown or
// repeated keys refused; the first missing required field named) or an array
// of all its fields in declared order ("invalid length <n>, expected struct
// TestDiskRunResult with 10 elements"). An enumeration is its word, or an
// object with the word as its single key and null or {} as its value;
// "undeleteAll" only as {"undeleteAll":<request>}. Integers must fit their
// field (exitCode is signed 32-bit); fractions, exponents and digit strings
// are refused. Nothing of a partly read record is returned.
//
// Safe on any thread.
#pragma once

#include <string>

#include "base/result.h"
#include "src/engines/testdisk/run_result.h"
#include "src/json/deserializer.h"
#include "src/json/error.h"
#include "src/json/value.h"

namespace holven::engines {

// Appends the compact JSON text of `result` to `out`. Never fails.
void write_testdisk_run_result(const TestDiskRunResult& result, std::string& out);

// Reads a run result from a value parsed earlier.
Result<TestDiskRunResult, json::JsonError> read_testdisk_run_result(const json::Value& value);
// The same reader for any reading setting (a field reader of an enclosing
// record: json::field<&Reply::result, testdisk_run_result_reader>).
Result<TestDiskRunResult, json::JsonError> testdisk_run_result_reader(json::Deserializer& d);

}  // namespace holven::engines
