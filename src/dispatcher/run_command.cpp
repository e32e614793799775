#include "dispatcher/run_command.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/deployment.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "dispatcher/commands.hpp"
#include "dispatcher/commenter.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/matrix_bridge.hpp"
#include "dispatcher/permissions.hpp"
#include "dispatcher/slot_flags.hpp"
#include "dispatcher/state_file_guard.hpp"
#include "matrix/allow_list.hpp"
#include "matrix/sync_client.hpp"
#include "matrix/syncer.hpp"
#include "model/credentials.hpp"
#include "model/probes.hpp"
#include "model/relay.hpp"
#include "model/tokens.hpp"
#include "platform/caller_policy.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/signals.hpp"

namespace tolvo {
namespace {

constexpr const char* run_long_text =
    "Registers a wildcard listener with the webhook relay for the given repo,\n"
    "then routes incoming events to configured Claude agent slots.\n"
    "\n"
    "On receiving a Forgejo comment containing /claude <intent>, the dispatcher:\n"
    "  1. Finds a free slot whose wakeup listener is reachable.\n"
    "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
    "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n"
    "\n"
    "On /claude stop, the dispatcher signals the working slot and marks it free.\n"
    "\n"
    "Only /claude comments by users with write, admin or owner permission on the\n"
    "repository are acted on (asked of Forgejo, remembered for a few minutes);\n"
    "--allow-any-commenter lifts this. Matrix invitations and !claude messages are\n"
    "accepted from users of the dispatcher account's own server, or from the users\n"
    "and servers named with --matrix-allow.\n"
    "\n"
    "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n"
    "\n"
    "Examples:\n"
    "  tolvo dispatcher run \\\n"
    "    --repo quarnell/tolvo \\\n"
    "    --slot slot-1=http://127.0.0.1:19999 \\\n"
    "    --slot slot-2=http://127.0.0.1:20000 \\\n"
    "    --forgejo-token $TOKEN";

std::string strip_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

Result<std::string> forgejo_token(const DispatcherRunFlags& flags) {
  if (!flags.forgejo_token.empty()) return flags.forgejo_token;
  const std::string host = strip_prefix(strip_prefix(flags.forgejo_url, "https://"), "http://");
  auto token = resolveToken(host);
  if (!token) {
    return fail("no Forgejo token: " + token.error().message() +
                " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)");
  }
  return token;
}

// Flag, environment, then the token file; a missing file means no token.
std::string matrix_bot_token(const DispatcherRunFlags& flags) {
  if (!flags.matrix_bot_token.empty()) return flags.matrix_bot_token;
  if (std::string token = env_or_empty("MATRIX_BOT_TOKEN"); !token.empty()) return token;
  auto text = read_file(env_or_empty("HOME") + "/.config/tolvo/matrix-bot-token");
  return text ? trim(*text) : std::string();
}

// Flag, environment, then the dispatcher's entry in the credentials file.
std::string matrix_sync_token(const DispatcherRunFlags& flags) {
  if (!flags.matrix_sync_token.empty()) return flags.matrix_sync_token;
  if (std::string token = env_or_empty("MATRIX_SYNC_TOKEN"); !token.empty()) return token;
  auto all = loadAllCredentials();
  if (!all) return "";
  auto entry = all->find(std::string(dispatcher_credentials_key));
  if (entry == all->end() || entry->second.MatrixToken.empty()) return "";
  log_line("dispatcher: matrix sync token auto-discovered from credentials.json (tolvo-dispatcher)");
  return entry->second.MatrixToken;
}

// Slots without --slot-token comment with the token saved for them, when
// there is one; the others fall back to the dispatcher's own token.
void apply_stored_slot_tokens(std::vector<SlotConfig>& slots) {
  const bool all_given =
      std::all_of(slots.begin(), slots.end(), [](const SlotConfig& s) { return !s.Token.empty(); });
  if (all_given) return;
  auto stored = loadAllCredentials();
  if (!stored) {
    log_line("dispatcher: slot tokens not read from credentials: " + stored.error().message());
    return;
  }
  for (const std::string& name : applyStoredSlotTokens(slots, *stored)) {
    log_line("dispatcher: slot " + name + " forgejo token auto-discovered from credentials.json");
  }
}

std::unique_ptr<MatrixSyncLoop> start_matrix_loop(const DispatcherRunFlags& flags, std::string token,
                                                  MatrixAllowList allowed, Dispatcher& dispatcher) {
  MatrixSyncLoop::Options options;
  options.homeserver = flags.matrix_homeserver;
  options.token = std::move(token);
  options.watch_all = true;
  options.on_message = matrixBridge(dispatcher);
  options.allowed = std::make_shared<const MatrixAllowList>(std::move(allowed));
  options.on_refused = matrixRefusalLog(process_log());
  options.log = process_log();
  auto loop = std::make_unique<MatrixSyncLoop>(
      std::move(options), std::stop_source(),
      [](const Error& error) { log_line("dispatcher: matrix sync exited: " + error.message()); });
  log_line("dispatcher: matrix sync started homeserver=" + flags.matrix_homeserver);
  return loop;
}

}  // namespace

std::jthread startRelayRefresh(std::string relay, std::string repo, std::string wakeup_url,
                               std::chrono::milliseconds period, LogFn log) {
  RelayRegistration registration{std::move(relay), {std::move(repo), 0, "", std::move(wakeup_url)}};
  const std::string done = "dispatcher: relay registration refreshed relay=" + registration.relay +
                           " url=" + registration.registration.url;
  return start_relay_refresh(std::move(registration), period,
                             [done, log = std::move(log)](const Result<void>& refreshed) {
                               if (refreshed) {
                                 log(done);
                               } else {
                                 log("dispatcher: relay re-register failed: " +
                                     refreshed.error().message());
                               }
                             });
}

Result<void> runDispatcher(const DispatcherRunFlags& flags) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signals reach only the watcher below.
  block_termination_signals();

  // Configuration: nothing is started until all of it holds.
  auto slots = parseSlotFlags(flags.slots);
  if (!slots) return fail(slots.error());
  if (slots->empty()) return fail("at least one --slot is required");
  if (auto tokens = applySlotTokens(*slots, flags.slot_tokens); !tokens) return tokens;
  auto matrix_allowed = MatrixAllowList::parse(flags.matrix_allow);
  if (!matrix_allowed) return fail(matrix_allowed.error());
  apply_stored_slot_tokens(*slots);

  auto trusted = parse_trust_networks(flags.trust_networks);
  if (!trusted) return fail(trusted.error());

  auto token = forgejo_token(flags);
  if (!token) return fail(token.error());

  auto ip = lanIP();
  if (!ip) return fail_wrap("detecting LAN IP", ip.error());
  const std::string self_url = "http://" + *ip + ":" + std::to_string(flags.port);
  const std::string wakeup_url = self_url + "/wakeup";

  auto forgejo_client = std::make_shared<const HttpClient>(std::chrono::seconds(10));
  auto commenter = std::make_shared<HTTPCommenter>(flags.forgejo_url, *token, forgejo_client);
  // The same account and client ask Forgejo who may trigger work.
  std::shared_ptr<CommenterPermissions> permissions;
  if (!flags.allow_any_commenter) {
    permissions = std::make_shared<CommenterPermissions>(flags.forgejo_url, *token, forgejo_client);
  }

  if (!flags.state_file.empty()) {
    auto checked = prepare_state_file(flags.state_file, process_log());
    if (!checked) return checked;
  }

  DispatcherConfig config;
  config.self_url = self_url;
  config.matrix_bot_token = matrix_bot_token(flags);
  config.slots = std::move(*slots);
  config.commenter = std::move(commenter);
  config.permissions = std::move(permissions);
  config.state_file = flags.state_file;
  if (flags.allow_any_commenter) {
    log_line("dispatcher: /claude comments are acted on from any commenter (--allow-any-commenter)");
  }

  std::unique_ptr<Dispatcher> dispatcher = NewDispatcher(std::move(config));
  const std::string endpoint = flags.relay + "/register";

  // From here on a stop may come at any moment: while restoring (identity
  // checks), registering, draining or serving. The stop task ends the process
  // itself, at once: calls in progress are abandoned, nothing new is
  // dispatched or commented, and only a registration the relay confirmed is
  // removed. A second signal while the relay is slow to answer the removal
  // ends the process without waiting for it.
  std::mutex stop_mu;
  bool registered = false;
  SignalWatcher watcher(
      [&](int) {
        log_line("dispatcher: shutting down...");
        dispatcher->close();
        bool remove = false;
        {
          std::lock_guard lock(stop_mu);
          remove = registered;
        }
        if (remove) {
          if (auto removed = relayCall("DELETE", endpoint, flags.repo, 0, "", wakeup_url); !removed) {
            log_line("dispatcher: deregister failed: " + removed.error().message());
          }
        }
        end_process_now(0);
      },
      [](int signo) { end_process_now(128 + signo); });

  // Restore, then hand out what the queue kept while registering.
  dispatcher->load();
  dispatcher->startDrain();

  if (auto done = relayCall("POST", endpoint, flags.repo, 0, "", wakeup_url); !done) {
    return fail_wrap("registering with relay", done.error());
  }
  {
    std::lock_guard lock(stop_mu);
    registered = true;
  }
  log_line("dispatcher: registered wildcard with relay relay=" + flags.relay + " repo=" + flags.repo +
           " url=" + wakeup_url);
  std::jthread refresh =
      startRelayRefresh(flags.relay, flags.repo, wakeup_url, relay_refresh_period, process_log());

  HttpServer server;
  dispatcher->Router(server);
  CallerPolicy::Options callers;
  callers.trusted = std::move(*trusted);
  guard_server(server, std::make_shared<const CallerPolicy>(std::move(callers)));

  std::unique_ptr<MatrixSyncLoop> matrix;
  if (std::string sync_token = matrix_sync_token(flags); !sync_token.empty()) {
    matrix = start_matrix_loop(flags, std::move(sync_token), std::move(*matrix_allowed), *dispatcher);
  }

  log_line("dispatcher: listening on :" + std::to_string(flags.port));
  if (flags.port < 0 || flags.port > 65535) {
    return fail("listen tcp: address 0.0.0.0:" + std::to_string(flags.port) + ": invalid port");
  }
  if (auto bound = server.listen("0.0.0.0", static_cast<std::uint16_t>(flags.port)); !bound) {
    return bound;
  }
  return server.serve();
}

void declare_dispatcher_run_command(cli::Command& run) {
  run.long_text = run_long_text;
  auto& flags = run.own(std::make_unique<DispatcherRunFlags>());
  run.flag_string("repo", &flags.repo, "quarnell/tolvo", "Forgejo repo in owner/name form");
  run.flag_string("relay", &flags.relay, deployment::relay_url, "Relay base URL");
  run.flag_int("port", &flags.port, default_dispatcher_port,
               "Local port for the dispatcher HTTP server");
  run.flag_string_list("slot", &flags.slots, "Slot in name=URL form (repeatable)");
  run.flag_string_list("slot-token", &flags.slot_tokens,
                       "Per-slot Forgejo token in name=token form (repeatable); overrides "
                       "--forgejo-token for that slot's ack comments. Without it, a slot uses the "
                       "token saved for it in the credentials file, if any");
  run.flag_string("forgejo-url", &flags.forgejo_url, deployment::forgejo_url, "Forgejo base URL");
  run.flag_string("forgejo-token", &flags.forgejo_token, "",
                  "Forgejo API token (or set FORGEJO_TOKEN)");
  run.flag_string("matrix-bot-token", &flags.matrix_bot_token, "",
                  "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set "
                  "MATRIX_BOT_TOKEN)");
  run.flag_string("matrix-sync-token", &flags.matrix_sync_token, "",
                  "Matrix access token for the dispatcher's embedded sync loop (or set "
                  "MATRIX_SYNC_TOKEN); enables retiring the external matrix-bot");
  run.flag_string("matrix-homeserver", &flags.matrix_homeserver, deployment::matrix_url,
                  "Matrix homeserver URL for the embedded sync loop");
  run.flag_string("state-file", &flags.state_file, "/tmp/tolvo-dispatcher-state.json",
                  "Path to persist slot/queue state across restarts (empty string disables)");
  run.flag_bool("allow-any-commenter", &flags.allow_any_commenter, false,
                "Act on /claude comments from any commenter; by default only users with write, "
                "admin or owner permission on the repository may start, follow up or stop work");
  run.flag_string_list("matrix-allow", &flags.matrix_allow,
                       "Matrix user (@alice:example.org) or server (:example.org) whose invitations "
                       "and !claude messages are accepted (repeatable); default: users of the "
                       "dispatcher account's own server");
  run.flag_string_list("trust-network", &flags.trust_networks,
                       "Network in CIDR form (IPv4 or IPv6) whose hosts may also call /slot/free, "
                       "/slot/opened-pr, /broadcast, /slots and /queue (repeatable); by default only "
                       "this machine may");
  run.run = [&flags](cli::Command&, const std::vector<std::string>&) { return runDispatcher(flags); };
}

}  // namespace tolvo
