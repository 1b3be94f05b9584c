/*
 * Runs the application's commands without a window and records their answers as lines in a
 * RecordingSink. A call takes an id, gets a reply handle whose responder writes to that sink, and
 * is then looked up among the added handlers before the application's own table. One mutex guards
 * the added handlers and the id counter, and it is not held while a handler runs.
 */
#include "app/shell/command_host.h"

#include "app/shell/setup.h"
#include "app/main/dispatch.h"
#include "app/shell/permissions.h"
#include "platform/forwarding_env.h"
#include "src/json/document.h"
#include "src/json/value_writer.h"
#include "src/json/writer.h"

namespace holven::shell {
namespace {

// The real seam, except that XDG_DATA_HOME names the host's folder.
class DataHomeEnv final : public platform::ForwardingEnv {
 public:
  DataHomeEnv(platform::Env& base, std::string data_home) : ForwardingEnv(base), data_home_(std::move(data_home)) {}
  // Code that looks up XDG_DATA_HOME through this seam lands in the host's folder, and the process
  // environment stays unchanged, so hosts with different folders can run side by side.
  std::optional<std::string> environment_variable(const std::string& name) override {
    if (name == "XDG_DATA_HOME") return data_home_;
    return base_.environment_variable(name);
  }

 private:
  std::string data_home_;
};

class LineResponder final : public Responder {
 public:
  LineResponder(std::shared_ptr<RecordingSink> sink, std::uint64_t id, std::string command)
      : sink_(std::move(sink)), id_(id), command_(std::move(command)) {}

  void reply(std::string json_text) override { write("reply", json_text); }
  void reject(json::Value value) override { write("reject", json::to_text(value)); }

 private:
  // The json argument must already be valid JSON text, since it goes in raw: a reply of [1,2] to
  // call 4 of "list" gives {"id":4,"command":"list","reply":[1,2]}.
  void write(std::string_view kind, std::string_view json) {
    json::Writer line;
    line.begin_object().member("id", id_).member("command", command_).key(kind).raw(json).end_object();
    sink_->append_line(line.take());
  }

  std::shared_ptr<RecordingSink> sink_;
  std::uint64_t id_;
  std::string command_;
};

}  // namespace

Result<std::unique_ptr<CommandHost>, std::string> CommandHost::start(Options options) {
  platform::Env& base = options.env != nullptr ? *options.env : platform::Env::real();
  auto env = std::make_shared<DataHomeEnv>(base, options.data_home);
  auto sink = std::make_shared<RecordingSink>();
  auto core = std::make_shared<ApplicationCore>(
      *env, env, sink,
      ApplicationOptions{options.runtime, std::move(options.engines), std::move(options.storage)});
  ApplicationHandle app(std::move(core));
  HOLVEN_TRY(setup_app(app));
  HOLVEN_TRY_ASSIGN(std::string folder, resolve_app_data_dir(*env));
  auto host = std::unique_ptr<CommandHost>(new CommandHost(std::move(sink), std::move(app), std::move(folder)));
  return host;
}

CommandHost::CommandHost(std::shared_ptr<RecordingSink> sink, ApplicationHandle app, std::string data_directory)
    : sink_(std::move(sink)), app_(std::move(app)), data_directory_(std::move(data_directory)) {}

CommandHost::~CommandHost() {
  // The sink closes only after the runtime has stopped, so events and answers from jobs that
  // finish during shutdown are still recorded.
  app_.runtime().shutdown();
  app_.core().close_sink();
}

void CommandHost::add_sync(std::string name, Handler handler) {
  std::lock_guard lock(table_mutex_);
  table_[std::move(name)] = Entry{false, std::move(handler)};
}

void CommandHost::add_async(std::string name, Handler handler) {
  std::lock_guard lock(table_mutex_);
  table_[std::move(name)] = Entry{true, std::move(handler)};
}

std::optional<CommandHost::Entry> CommandHost::find(std::string_view command) const {
  std::lock_guard lock(table_mutex_);
  auto it = table_.find(command);
  // Returns a copy, so the handler can run after the lock is released and may itself add handlers
  // or invoke commands, which take the same mutex.
  if (it != table_.end()) return it->second;
  return std::nullopt;
}

std::uint64_t CommandHost::invoke(std::string_view command, std::string_view arguments_json) {
  auto arguments = json::parse_value(arguments_json);
  // Arguments are parsed before the command is looked up, so an unknown name with broken JSON is
  // answered with the argument error and not with "not found". The failed call still uses up an
  // id.
  if (!arguments.ok()) {
    std::uint64_t id = next_id();
    ReplyHandle(std::string(command), std::make_shared<LineResponder>(sink_, id, std::string(command)))
        .reject_text("invalid arguments of command " + std::string(command) + ": " + arguments.error().text());
    return id;
  }
  return invoke_args(command, records::CommandArgs::json(std::move(arguments).value()));
}

std::uint64_t CommandHost::invoke_bytes(std::string_view command) {
  return invoke_args(command, records::CommandArgs::raw_bytes());
}

std::uint64_t CommandHost::next_id() {
  std::lock_guard lock(table_mutex_);
  return next_call_++;
}

std::uint64_t CommandHost::invoke_args(std::string_view command, records::CommandArgs args) {
  const std::uint64_t id = next_id();
  ReplyHandle reply(std::string(command), std::make_shared<LineResponder>(sink_, id, std::string(command)));
  Invocation invocation{std::string(command), std::move(args), std::move(reply)};
  std::optional<Entry> entry = find(command);
  if (!entry.has_value()) {
    // The application's own table, as the window serves it.
    if (!commands::dispatch_command(invocation, app_)) {
      std::move(invocation.reply).reject_text(not_found_text(command));
    }
    return id;
  }
  if (!entry->async) {
    try {
      entry->handler(std::move(invocation), app_);
    } catch (...) {
      // The handler's reply handle, dropped while unwinding, has answered.
    }
    return id;
  }
  // The entry is this call's own copy, so moving the handler out leaves the table intact. The
  // captured app keeps the core alive until the task is gone. If the handler throws, the worker
  // ends the task and drops what it still holds.
  app_.runtime().spawn([handler = std::move(entry->handler), invocation = std::move(invocation),
                        app = app_]() mutable { handler(std::move(invocation), app); });
  return id;
}

bool CommandHost::wait_idle(std::chrono::milliseconds guard) { return app_.runtime().wait_idle(guard); }

}  // namespace holven::shell
