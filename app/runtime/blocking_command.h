// run_blocking_command: the shape shared by the asynchronous commands whose
// whole body runs on the blocking pool. On a worker, as the command's task:
//   1. read the arguments (state copy included); the first unreadable one
//      answers with its invalid-argument text and nothing else happens;
//   2. hand the body to the blocking pool as one job and wait for it without
//      holding a thread (the continuation runs when the job ends);
//   3. answer once: the body's value written as the reply; its failure text,
//      or the command's join-failure prefix followed by the pool's
//      description, as a rejection in the command's form (a JSON string, or
//      the CommandError object that classify_error_message makes of it).
// The job is never cancelled by the task; its result is dropped if the
// answer can no longer be delivered.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/records/command_error.h"
#include "app/runtime/application.h"
#include "app/runtime/invocation.h"

namespace holven::shell {

inline constexpr std::string_view kScanSetupWorkerStopped = "The scan setup worker stopped: ";
inline constexpr std::string_view kResumeSetupWorkerStopped = "The resume setup worker stopped: ";
inline constexpr std::string_view kPreviewWorkerStopped = "The preview worker stopped: ";
inline constexpr std::string_view kFinalizationWorkerStopped = "The recovery finalization worker stopped: ";
inline constexpr std::string_view kCatalogWorkerStopped = "The recovery catalog worker stopped: ";
inline constexpr std::string_view kJobHistoryWorkerStopped = "The job-history worker stopped: ";
inline constexpr std::string_view kResultPageWorkerStopped = "The result-page worker stopped: ";
inline constexpr std::string_view kResultSummaryWorkerStopped = "The result-summary worker stopped: ";

enum class RejectionForm {
  Plain,       // the failure text as a JSON string
  Classified,  // the CommandError object of classify_error_message
};

// The rejection value of `message` in `form`.
json::Value rejection_value(RejectionForm form, std::string message);
// A body that built its own record (one that names the field it refused)
// is rejected with it; a plain form keeps its message alone.
json::Value rejection_value(RejectionForm form, records::CommandError error);

// `read_args(const Invocation&, const ApplicationHandle&)` returns
// Result<Args, std::string>; `body(Args)` returns Result<Value, std::string>
// (or Result<Value, CommandError>)
// and runs on the blocking pool; `write_reply(const Value&)` returns the
// reply's JSON text.
template <class ReadArgs, class Body, class WriteReply>
void run_blocking_command(const ApplicationHandle& app, Invocation invocation, ReadArgs read_args, Body body,
                          WriteReply write_reply, RejectionForm form, std::string_view join_failure_prefix) {
  auto args = read_args(static_cast<const Invocation&>(invocation), app);
  if (!args.ok()) {
    std::move(invocation.reply).reject_text(std::move(args).error());
    return;
  }
  auto job = app.runtime().run_blocking(
      [body = std::move(body), args = std::move(args).value()]() mutable { return body(std::move(args)); });
  using Outcome = typename decltype(job)::Outcome;
  std::move(job).on_complete([reply = std::move(invocation.reply), write_reply = std::move(write_reply), form,
                              prefix = std::string(join_failure_prefix)](Outcome outcome) mutable {
    if (!outcome.ok()) {
      std::move(reply).reject(rejection_value(form, prefix + outcome.error().description));
    } else if (!outcome.value().ok()) {
      std::move(reply).reject(rejection_value(form, std::move(outcome.value()).error()));
    } else {
      std::move(reply).reply(write_reply(outcome.value().value()));
    }
  });
}

}  // namespace holven::shell
