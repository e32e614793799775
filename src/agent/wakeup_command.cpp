// `tolvo agent wakeup`: the slot's long-lived listener: its flags, help and
// run function. The listener itself is in listener.cpp, what surrounds it in
// wakeup_lifecycle.cpp.
#include "agent/wakeup_command.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <stop_token>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/commands.hpp"
#include "agent/listener.hpp"
#include "agent/wakeup_lifecycle.hpp"
#include "base/deployment.hpp"
#include "config/configuration.hpp"
#include "config/flag_binding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "model/dispatcher_address.hpp"
#include "model/probes.hpp"
#include "model/relay_presence.hpp"
#include "model/service_start.hpp"
#include "model/wakeup_secret.hpp"
#include "platform/caller_policy.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/signals.hpp"

namespace tolvo {
namespace {

constexpr const char* wakeup_long_text =
    "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
    "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
    "\n"
    "When run from inside a tolvo-slot-N worktree, --slot, --port, and --log-file are\n"
    "all auto-detected. The canonical one-liner with no shell substitution needed:\n"
    "\n"
    "  tolvo agent wakeup --all\n"
    "\n"
    "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at\n"
    "that file to receive notifications in the active Claude Code session:\n"
    "\n"
    "  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
    "\n"
    "Use --events to restrict which event types produce WAKEUP output. All events\n"
    "are still queued in /pending regardless of the filter, so session recovery is\n"
    "unaffected. To reconfigure the filter, restart Monitor with a different grep \u2014\n"
    "the listener and its relay registration keep running.\n"
    "\n"
    "Examples:\n"
    "  tolvo agent wakeup --all\n"
    "  tolvo agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
    "  tolvo agent wakeup --issue 144\n"
    "  tolvo agent wakeup --branch feat/my-feature\n"
    "  tolvo agent wakeup --all --events dispatch,action_run";


std::string default_log_path(const std::string& slot) { return "/tmp/wakeup-" + slot + ".log"; }

// The URL the listener is reached at: --url as given, else this machine's LAN
// address with the listener's port.
Result<std::string> plain_url(const std::string& given, int port) {
  if (!given.empty()) return given;
  auto ip = lanIP();
  if (!ip) return fail_wrap("auto-detecting LAN IP", ip.error());
  return "http://" + *ip + ":" + std::to_string(port) + "/wakeup";
}

// The log file as the process's standard output until destroyed, when the old
// standard output comes back.
class StdoutRedirect {
 public:
  // `private_path`: the path is our own choice in a shared directory, so it
  // must be our own regular file and not a symbolic link planted there.
  static Result<std::unique_ptr<StdoutRedirect>> open(const std::string& path, bool private_path) {
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    if (private_path) flags |= O_NOFOLLOW;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return fail("opening log file " + path + ": open " + path + ": " + errno_text(errno));
    if (private_path) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail("opening log file " + path + ": not a regular file owned by the current user");
      }
    }
    log_plain("logging to " + path);
    std::fflush(stdout);
    int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    return std::unique_ptr<StdoutRedirect>(new StdoutRedirect(saved));
  }

  ~StdoutRedirect() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    } else {
      ::close(STDOUT_FILENO);
    }
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  explicit StdoutRedirect(int saved) : saved_(saved) {}
  int saved_;
};

}  // namespace

ListenerIdentity resolve_identity(const WakeupOptions& options,
                                  const std::function<Result<SlotInfo>()>& detect) {
  ListenerIdentity identity{options.flags.slot, options.flags.port, ""};
  if (!(options.slot_given && options.port_given)) {
    if (auto info = detect()) {
      if (!options.slot_given) identity.slot = info->name;
      if (!options.port_given) identity.port = info->port;
    }
  }
  if (options.log_file_given) {
    identity.log_path = options.flags.log_file;
  } else if (!identity.slot.empty()) {
    identity.log_path = default_log_path(identity.slot);
  }
  return identity;
}

Result<void> run_wakeup(const WakeupOptions& options) {
  const RelayFlags& relay = options.relay;
  // Nothing is detected, opened, bound or sent before the flags hold; a
  // failure here ends the service for good (exit status 78).
  if (relay.issue == 0 && relay.branch.empty() && !relay.all) {
    return configuration_error(Error("one of --issue, --branch, or --all is required"));
  }
  auto trusted = parse_trust_networks(options.flags.trust_networks);
  if (!trusted) return configuration_error(trusted.error());
  auto homeserver = config::setting_text(config::Setting::matrix_homeserver);
  if (!homeserver) return configuration_error(homeserver.error());
  auto memory_budget = mebibytes_setting("memory-budget", options.flags.memory_budget);
  if (!memory_budget) return configuration_error(memory_budget.error());
  auto pending_budget = mebibytes_setting("pending-budget", options.flags.pending_budget);
  if (!pending_budget) return configuration_error(pending_budget.error());

  // Before any thread exists, so that every thread inherits the mask and a
  // signal that comes early waits for the watcher instead of ending the process.
  block_termination_signals();

  const ListenerIdentity identity = resolve_identity(options, currentSlotInfo);
  auto port = service_port(identity.port);
  if (!port) return fail(port.error());

  std::unique_ptr<StdoutRedirect> log_file;
  if (!identity.log_path.empty()) {
    auto opened = StdoutRedirect::open(identity.log_path, !options.log_file_given);
    if (!opened) return fail(opened.error());
    log_file = std::move(*opened);
  }

  // Declared in the order of their use; destroyed in reverse, so each thread
  // ends before what it uses goes.
  std::set<std::string> filter = parse_event_filter(options.flags.events);
  Listener listener(identity.slot, filter, STDOUT_FILENO, *pending_budget);
  if (!identity.log_path.empty()) listener.remember_deliveries(identity.log_path);
  HttpServer server;
  server.set_limits(ServerLimits{.memory_budget = *memory_budget});
  // Bound before registering: a port in use ends the run with nothing left
  // at the relay.
  if (auto bound = server.listen("0.0.0.0", *port); !bound) return bound;

  auto url = plain_url(relay.url, server.port());
  if (!url) return fail(url.error());
  auto delivery = delivery_url(*url, listener_secret_file(identity.slot, server.port()));
  if (!delivery) return configuration_error(delivery.error());
  if (!delivery->has_secret) {
    log_plain("warning: --url " + *url + " has a path other than /wakeup, so no secret is added to it: "
              "the relay's deliveries will be refused unless it calls from this machine or a "
              "--trust-network");
  }
  // A --url that names this machine (the relay then sends that name as Host).
  std::vector<std::string> host_names;
  if (auto name = url_host_name_of(*url)) host_names.push_back(std::move(*name));
  auto callers = guard_service(server, std::move(*trusted), std::move(host_names));
  listener.install(server, delivery->secret, callers);
  std::stop_source cancel;
  RelayPresence presence(listener_presence(relay, *delivery, listener_log()));

  // A stop may come at any moment; it is the graceful one: registering ends,
  // the server stops (serving returns at once if it has not begun), and the
  // clean-up below removes the registration and frees the slot. A second
  // signal ends the process at once, also during the graceful wait.
  auto watcher = watch_stop_signals([&] {
    log_plain("shutting down...");
    cancel.request_stop();
    presence.stop();
    // Past the deadline the remaining connections are closed; nothing to add.
    (void)server.shutdown(std::chrono::seconds(5));
  });

  presence.start();

  // Said whenever --events was given, even when it names nothing (all events
  // are then written).
  if (!options.flags.events.empty()) {
    log_plain("event filter: " + join(std::vector<std::string>(filter.begin(), filter.end()), ","));
  }

  std::unique_ptr<ChatBridge> bridge;
  if (!presence.stopped()) {
    bridge = start_chat_bridge(identity.slot, *homeserver, listener, cancel, listener_log());
  }
  if (bridge) {
    listener.set_room_sink([chat = bridge.get()](const std::string& room) { chat->add_room(room); });
  }

  if (!presence.stopped()) {
    log_plain("wakeup listener ready on :" + std::to_string(server.port()));
    if (auto served = server.serve(); !served) {
      cancel.request_stop();
      presence.withdraw();
      return served;
    }
  }

  finish_listening(presence, identity.slot, options.flags.dispatcher_url,
                   HttpClient(dispatcher_notify_time_limit), listener_log());
  cancel.request_stop();
  return ok();
}

void declare_wakeup_command(cli::Command& wakeup) {
  wakeup.long_text = wakeup_long_text;
  auto& relay = wakeup.own(std::make_unique<RelayFlags>());
  add_relay_flags(wakeup, relay);
  auto& flags = wakeup.own(std::make_unique<WakeupFlags>());
  wakeup.flag_int("port", &flags.port, 19999,
                  "local port for the wakeup listener (default: auto-detected from worktree path)");
  wakeup.flag_string("slot", &flags.slot, "", "slot name (default: auto-detected from worktree path)");
  wakeup.flag_string("log-file", &flags.log_file, "",
                     "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  wakeup.flag_string("dispatcher-url", &flags.dispatcher_url, std::string(default_dispatcher_url),
                     "dispatcher base URL for slot-free notification on exit");
  config::bind(wakeup, "dispatcher-url", config::Setting::dispatcher_port, config::Form::local_url);
  config::settings_errors_stop_service(wakeup);
  wakeup.flag_string("events", &flags.events, "",
                     "comma-separated event types to emit as WAKEUP lines (default: all); e.g. "
                     "dispatch,action_run");
  wakeup.flag_string_list("trust-network", &flags.trust_networks,
                          "network in CIDR form (IPv4 or IPv6) whose hosts may also post to /wakeup "
                          "without the secret, send dispatch, stop and broadcast events, and read "
                          "/pending (repeatable); by default only this machine may: other events as any "
                          "of its users, the rest only as the listener's own user or root");
  wakeup.flag_int("memory-budget", &flags.memory_budget, 64,
                  "MiB that unfinished requests may hold; past it new requests are answered 503");
  wakeup.flag_int("pending-budget", &flags.pending_budget, 64,
                  "MiB of events the pending queue may hold; past it /wakeup answers 503");
  wakeup.run = [&relay, &flags](cli::Command& command, const std::vector<std::string>&) {
    WakeupOptions options{relay, flags, command.changed("slot"), command.changed("port"),
                          command.changed("log-file")};
    return run_wakeup(options);
  };
}

}  // namespace tolvo
