/*
 * Turns the command-line flags into a running dispatcher service. declare_dispatcher_run_command
 * lets the flags write into a DispatcherRunFlags that the command owns, and run_dispatcher checks
 * that struct, binds the HTTP port, builds the Dispatcher, registers with the relay, starts the
 * Matrix sync loop when it has a token, and then blocks in serving. The helpers build the parts
 * that report back through callbacks, and those callbacks write into one DispatcherHealth shared
 * through the config. Order matters in run_dispatcher: signals are blocked before any thread
 * starts, the port is bound before registering, and objects that callbacks refer to are declared
 * before the objects that call them.
 */
#include "dispatcher/run_command.hpp"

#include <memory>
#include <set>
#include <thread>
#include <stop_token>
#include <utility>

#include "base/deployment.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/flag_binding.hpp"
#include "config/settings.hpp"
#include "dispatcher/commands.hpp"
#include "dispatcher/commenter.hpp"
#include "dispatcher/dispatcher.hpp"
#include "dispatcher/matrix_bridge.hpp"
#include "dispatcher/own_accounts.hpp"
#include "dispatcher/permissions.hpp"
#include "dispatcher/slot_flags.hpp"
#include "dispatcher/state_file_guard.hpp"
#include "forge/issue_reads.hpp"
#include "matrix/allow_list.hpp"
#include "matrix/sync_client.hpp"
#include "matrix/syncer.hpp"
#include "model/probes.hpp"
#include "model/relay_presence.hpp"
#include "model/service_start.hpp"
#include "model/tokens.hpp"
#include "model/wakeup_routes.hpp"
#include "model/wakeup_secret.hpp"
#include "platform/caller_policy.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/signals.hpp"

namespace tolvo {
namespace {

// The policies described here are decided in run_dispatcher: --allow-any-commenter leaves
// config.permissions null and --trust-events leaves config.confirmation unset. The text has to
// change together with those branches and with the flag defaults below.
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
    "--allow-any-commenter lifts this. Each /claude comment is first confirmed with\n"
    "Forgejo (the comment exists, by that author, and was not acted on before) and a\n"
    "closed pull request stops work only when Forgejo shows it closed;\n"
    "--trust-events lifts this. Matrix invitations and !claude messages are\n"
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

// The message and error callbacks keep references into the dispatcher, so it must outlive the
// returned thread. run_dispatcher ensures this by declaring the dispatcher first, which destroys
// it last.
std::unique_ptr<SyncerThread> start_matrix_sync(const DispatcherRunFlags& flags, std::string token,
                                                  MatrixAllowList allowed, Dispatcher& dispatcher) {
  SyncerThread::Options options;
  options.homeserver = flags.matrix_homeserver;
  options.token = std::move(token);
  options.watch_all = true;
  // Every message the sync loop hands over shows that Matrix answers.
  options.on_message = [bridge = matrix_bridge(dispatcher), &health = dispatcher.health()](
                           const std::string& room, const std::string& sender, const std::string& body) {
    health.matrix(true);
    bridge(room, sender, body);
  };
  options.allowed = std::make_shared<const MatrixAllowList>(std::move(allowed));
  options.on_refused = matrix_refusal_log(process_log(), &dispatcher.health());
  options.log = process_log();
  // The callback gets the error the sync loop ended with, and only records and logs it. It does
  // not touch the HTTP server, so events from the relay are still served without Matrix.
  auto loop = std::make_unique<SyncerThread>(
      std::move(options), std::stop_source(),
      [&health = dispatcher.health()](const Error& error) {
        health.matrix(false, error.message());
        log_line("dispatcher: matrix sync exited: " + error.message());
      });
  log_line("dispatcher: matrix sync started homeserver=" + flags.matrix_homeserver);
  return loop;
}

// The wildcard registration for every event of the repository, and what the
// log says about it.
RelayPresence::Options dispatcher_presence(const DispatcherRunFlags& flags, const DeliveryUrl& delivery,
                                           DispatcherHealth& health) {
  // Masked for the log texts only; relay_presence_options below gets the unmasked flags.relay,
  // because that is the address to call.
  const std::string relay = tolvo::config::mask_secrets(flags.relay);
  RelayTexts texts{
       .registered = "dispatcher: registered wildcard with relay relay=" + relay + " repo=" + flags.repo +
                     " url=" + delivery.url,
       .refreshed = "dispatcher: relay registration refreshed relay=" + relay + " url=" + delivery.url,
       .register_failed = "dispatcher: registering with relay: ",
       .refresh_failed = "dispatcher: relay re-register failed: ",
       .retired = "dispatcher: removed the old plain registration url=" + delivery.retire.value_or(""),
       .retire_failed = "dispatcher: removing the old plain registration failed: ",
       .stale_removed = "dispatcher: removed the registration an earlier run left behind",
       .stale_remove_failed = "dispatcher: removing the registration an earlier run left behind failed: ",
       .deregistered = "",
       .deregister_failed = "dispatcher: deregister failed: "};
  RelayPresence::Options options =
      relay_presence_options(flags.relay, {flags.repo, 0, "", ""}, delivery, std::move(texts), process_log());
  // The relay's answers also go to /status.
  options.on_answer = [&health](bool registered, const std::string& error) { health.relay(registered, error); };
  return options;
}

// The program's own accounts: by name from the credentials file, and by token
// (the dispatcher's, each slot's, the Matrix bot's and the sync loop's), asked
// of Forgejo and Matrix. Their comments and messages start nothing.
std::shared_ptr<OwnAccounts> own_accounts(const DispatcherRunFlags& flags, DispatcherConfig& config,
                                          const std::string& forgejo_token, const std::string& sync_token,
                                          std::shared_ptr<const HttpClient> forgejo_client) {
  // Held as a shared pointer because the lookups below capture it and run only after config has
  // been moved into the dispatcher.
  std::shared_ptr<DispatcherHealth> health = config.health;
  OwnAccountNames names;
  // Unreadable credentials do not stop the service: names stays empty, config.matrix_own_id keeps
  // its value, and the accounts are still looked up by token.
  if (auto all = loadAllCredentials(); !all) {
    log_line("dispatcher: own accounts not read from credentials: " + all.error().message());
  } else {
    names = OwnAccountNames::from_credentials(*all);
    // A side effect on the caller's config, so this function has to run before config is handed to
    // NewDispatcher.
    if (auto entry = all->find(std::string(dispatcher_credentials_key)); entry != all->end())
      config.matrix_own_id = entry->second.MatrixMXID;
  }

  std::vector<OwnAccounts::Lookup> lookups;
  std::set<std::string> asked;  // a token shared by several accounts is asked once
  // Queues a lookup and asks nothing yet. Empty tokens are skipped, and insert().second is false
  // for a token already queued, so the first description wins. With T as the dispatcher's token
  // and slots holding T and U, two lookups result: T under the dispatcher's description and U
  // under the second slot's.
  const auto forge = [&](std::string what, const std::string& token) {
    if (token.empty() || !asked.insert(token).second) return;
    // The lookup captures copies and shared pointers, not flags or the local references, since it
    // may run on the background thread long after this function has returned.
    lookups.push_back({OwnAccounts::Kind::forge_login, std::move(what),
                       [url = flags.forgejo_url, token, client = forgejo_client, health] {
                         // ForgeReader gets a bare pointer; the captured shared pointer keeps the
                         // client alive for the call. Success and failure both go to the health,
                         // so a later good answer replaces an earlier error there.
                         auto login = get_own_login(ForgeReader{url, token, client.get()});
                         health->forgejo(bool(login), login ? "" : login.error().message());
                         return login;
                       }});
  };
  forge("the dispatcher's Forgejo token", forgejo_token);
  for (const SlotConfig& slot : config.slots) forge("slot " + slot.Name + "'s Forgejo token", slot.Token);

  auto matrix_client = std::make_shared<const HttpClient>(std::chrono::seconds(10));
  const auto matrix = [&](std::string what, const std::string& token) {
    // The same set is used as for the forge lookups. When the bot and the sync loop share one
    // token, only the bot's lookup is queued, because it is added first.
    if (token.empty() || !asked.insert(token).second) return;
    lookups.push_back({OwnAccounts::Kind::matrix_id, std::move(what),
                       [client = matrixSyncClient{homeserver_base(flags.matrix_homeserver), token, matrix_client}, health] {
                         auto user_id = client.whoami();
                         health->matrix(bool(user_id), user_id ? "" : user_id.error().message());
                         return user_id;
                       }});
  };
  matrix("the Matrix bot token", config.matrix_bot_token);
  matrix("the Matrix sync token", sync_token);
  // The lookups are handed over uncalled; run_dispatcher triggers the first round with resolve().
  return std::make_shared<OwnAccounts>(std::move(names), std::move(lookups));
}

}  // namespace

Result<void> run_dispatcher(const DispatcherRunFlags& flags) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signals reach only the watcher below.
  block_termination_signals();

  // Configuration: nothing is started, bound or registered until all of it
  // holds, and a failure here ends the service for good (exit status 78).
  auto slots = parseSlotFlags(flags.slots);
  if (!slots) return configuration_error(slots.error());
  if (slots->empty()) return configuration_error(Error("at least one --slot is required"));
  // The first of two token sources. Flags are applied here, and load_stored_slot_tokens later
  // fills only the slots that still have none.
  if (auto tokens = applySlotTokens(*slots, flags.slot_tokens); !tokens) {
    return configuration_error(tokens.error());
  }
  auto matrix_allowed = MatrixAllowList::parse(flags.matrix_allow);
  if (!matrix_allowed) return configuration_error(matrix_allowed.error());
  auto trusted = parse_trust_networks(flags.trust_networks);
  if (!trusted) return configuration_error(trusted.error());
  auto memory_budget = mebibytes_setting("memory-budget", flags.memory_budget);
  if (!memory_budget) return configuration_error(memory_budget.error());
  auto port = service_port(flags.port);
  if (!port) return fail(port.error());
  // Runs after applySlotTokens so that a --slot-token value wins over the stored one. Credentials
  // that cannot be read are logged and not fatal; the slots concerned just stay without a token of
  // their own.
  load_stored_slot_tokens(*slots, process_log());
  auto token = dispatcher_forgejo_token(flags.forgejo_token, flags.forgejo_url);
  if (!token) return configuration_error(token.error());

  // This address becomes part of self_url and so of the URL given to the relay. Without it there
  // is nothing to register, so the run ends here.
  auto ip = lanIP();
  if (!ip) return fail_wrap("detecting LAN IP", ip.error());

  // One client serves the commenter, the permission check, the event confirmation and the
  // own-account lookups, which is why it is shared and const.
  auto forgejo_client = std::make_shared<const HttpClient>(std::chrono::seconds(10));
  auto commenter = std::make_shared<HTTPCommenter>(flags.forgejo_url, *token, forgejo_client);
  // The same account and client ask Forgejo who may trigger work.
  std::shared_ptr<CommenterPermissions> permissions;
  // With --allow-any-commenter the pointer stays null and goes into the config that way.
  if (!flags.allow_any_commenter) {
    permissions = std::make_shared<CommenterPermissions>(flags.forgejo_url, *token, forgejo_client);
  }

  // An empty path means no state is kept, so there is nothing to prepare. A path that fails the
  // check ends the run before the port is bound.
  if (!flags.state_file.empty()) {
    auto checked = prepare_state_file(flags.state_file, process_log());
    if (!checked) return checked;
  }

  // Bound before registering: a port in use ends the run with nothing left
  // at the relay.
  HttpServer server;
  server.set_limits(ServerLimits{.memory_budget = *memory_budget});
  if (auto bound = server.listen("0.0.0.0", *port); !bound) return bound;
  const std::string self_url = "http://" + *ip + ":" + std::to_string(server.port());
  auto delivery = delivery_url(self_url + "/wakeup", dispatcher_secret_file(server.port()));
  if (!delivery) return configuration_error(delivery.error());

  DispatcherConfig config;
  config.health = std::make_shared<DispatcherHealth>();
  config.self_url = self_url;
  config.matrix_bot_token = dispatcher_matrix_bot_token(flags.matrix_bot_token);
  // slots is moved from here; code further down has to read config.slots instead.
  config.slots = std::move(*slots);
  config.commenter = std::move(commenter);
  config.permissions = std::move(permissions);
  config.state_file = flags.state_file;
  config.repo = flags.repo;
  if (flags.trust_events) {
    log_line("dispatcher: warning: --trust-events: comments and closed pull requests are acted on "
             "as delivered, unconfirmed by Forgejo; whoever reaches /wakeup can start and stop agents");
  } else {
    config.confirmation = std::make_shared<EventConfirmation>(flags.forgejo_url, *token, forgejo_client);
  }
  std::string sync_token = dispatcher_matrix_sync_token(flags.matrix_sync_token, process_log());
  // Has to come after config.slots and config.matrix_bot_token are set, because it reads both, and
  // before config is moved, because it may set matrix_own_id. own is kept as a second owner so
  // that resolve() can still be called once config is gone.
  auto own = own_accounts(flags, config, *token, sync_token, forgejo_client);
  config.own_accounts = own;
  // Guarded before any route exists; chat requests at /wakeup are checked
  // against the same callers.
  auto callers = guard_service(server, std::move(*trusted));
  config.callers = callers;
  // A copy, since the original is moved into the sync loop further down; the dispatcher and the
  // loop thus work with the same list.
  config.matrix_allowed = std::make_shared<const MatrixAllowList>(*matrix_allowed);
  if (flags.allow_any_commenter) {
    log_line("dispatcher: /claude comments are acted on from any commenter (--allow-any-commenter)");
  }

  // What it runs with, one line each; passwords in URLs masked, tokens never shown.
  std::vector<std::string> slot_lines;
  for (const SlotConfig& slot : config.slots) {
    slot_lines.push_back(slot.Name + "=" + tolvo::config::mask_secrets(slot.URL) +
                         (slot.Token.empty() ? "" : " (own token)"));
  }
  log_line("dispatcher: slots: " + join(slot_lines, ", "));
  log_line("dispatcher: forgejo url=" + tolvo::config::mask_secrets(flags.forgejo_url));
  log_line("dispatcher: state file=" + (flags.state_file.empty() ? std::string("none") : flags.state_file));

  // From here on config is moved from; the health is reached through dispatcher->health() and the
  // account lookups through own.
  std::unique_ptr<Dispatcher> dispatcher = NewDispatcher(std::move(config));
  dispatcher->Router(server);
  // No policy for the door: HandleWakeup asks it only of the events that need
  // the operator (chat requests), so a forge event costs no account lookup.
  add_secret_wakeup_route(server, delivery->secret,
                          RouteOptions{.body_limit = dispatcher_body_limit, .lane = forge_and_slot_calls()}, nullptr,
                          [&dispatcher](const HttpRequest& r, bool) { return dispatcher->HandleWakeup(r); });

  // Declared before the watcher because the watcher's callback withdraws it. The registration
  // itself begins with relay.start() further down.
  RelayPresence relay(dispatcher_presence(flags, *delivery, dispatcher->health()));

  // From here on a stop may come at any moment: while restoring (identity
  // checks), registering, draining or serving. The stop ends the process
  // itself, at once: calls in progress are abandoned, nothing new is
  // dispatched or commented, and the registration is removed (see
  // RelayPresence::withdraw). A second signal ends the process without
  // waiting for the relay.
  auto watcher = watch_stop_signals([&] {
    log_line("dispatcher: shutting down...");
    // Closed before withdrawing, so that no new work begins during the call to the relay. Ending
    // the process comes last, otherwise the registration would be left behind.
    dispatcher->close();
    relay.withdraw();
    end_process_now(0);
  });

  // Restore, then hand out what the queue kept while registering.
  dispatcher->load();
  dispatcher->start_drain();

  // Asked before the first event can arrive; while the forge or Matrix cannot
  // say, requests are refused and the lookups asked again in the background.
  own->on_round = [&health = dispatcher->health()](bool known, const std::string& why) {
    // Installed before resolve() so that the outcome of the first round reaches the health too.
    health.own_accounts(known, why);
  };
  own->resolve();
  std::jthread own_lookups;
  // When the first round already answered everything, the jthread stays empty and there is nothing
  // to join. Otherwise the thread holds its own copy of the shared pointer, and when this function
  // returns, the jthread's destructor requests a stop and joins it.
  if (!own->all_known()) {
    own_lookups = std::jthread([own](std::stop_token stop) {
      own->resolve_until_known(stop, std::chrono::seconds(1), std::chrono::minutes(5), process_log());
    });
  }
  // Registering is what makes events arrive, so it waits until the saved state is loaded and the
  // own accounts have been asked for once.
  relay.start();

  std::unique_ptr<SyncerThread> matrix;
  // Without a sync token the pointer stays null and no loop runs. It is declared after the
  // dispatcher, so on return the loop is destroyed first and its callbacks never see a destroyed
  // dispatcher.
  if (!sync_token.empty()) {
    matrix = start_matrix_sync(flags, std::move(sync_token), std::move(*matrix_allowed), *dispatcher);
  }

  log_line("dispatcher: listening on :" + std::to_string(server.port()));
  // Blocks while the service runs. On a stop signal the watcher ends the process itself, so the
  // lines below are for serving that ends on its own: they remove the registration and pass on the
  // result of serve().
  auto served = server.serve();
  relay.withdraw();
  return served;
}

void declare_dispatcher_run_command(cli::Command& run) {
  run.long_text = run_long_text;
  // The command owns the struct, so the field addresses given to the flags and the reference
  // captured by run.run stay valid as long as the command does.
  auto& flags = run.own(std::make_unique<DispatcherRunFlags>());
  run.flag_string("repo", &flags.repo, deployment::repo, "Forgejo repo in owner/name form");
  run.flag_string("relay", &flags.relay, deployment::relay_url, "Relay base URL");
  run.flag_int("port", &flags.port, default_dispatcher_port,
               "Local port for the dispatcher HTTP server");
  run.flag_string_list("slot", &flags.slots, "Slot in name=URL form (repeatable)");
  run.flag_string_list("slot-token", &flags.slot_tokens,
                       "Per-slot Forgejo token in name=token form (repeatable); overrides "
                       "--forgejo-token for that slot's ack comments. Without it, a slot uses the "
                       "token saved for it in the credentials file, if any");
  run.flag_string("forgejo-url", &flags.forgejo_url, deployment::forgejo_url, "Forgejo base URL");
  // The variable is only named in the help text here; run_dispatcher passes the flag's value
  // through dispatcher_forgejo_token to get the token it uses. The two Matrix tokens below go
  // through functions of their own in the same way.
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
  // Ties six of the flags to configuration settings; the token flags are not among them. The names
  // repeat those declared above, so renaming a flag means changing both places.
  config::bind(run, "repo", config::Setting::repo);
  config::bind(run, "relay", config::Setting::relay_url);
  config::bind(run, "port", config::Setting::dispatcher_port);
  config::bind(run, "slot", config::Setting::slots);
  config::bind(run, "forgejo-url", config::Setting::forgejo_url);
  config::bind(run, "matrix-homeserver", config::Setting::matrix_homeserver);
  config::settings_errors_stop_service(run);
  // The struct's own default is empty, so code that fills a DispatcherRunFlags without this
  // declaration runs with no state file.
  run.flag_string("state-file", &flags.state_file, "/tmp/tolvo-dispatcher-state.json",
                  "Path to persist slot/queue state across restarts (empty string disables)");
  run.flag_bool("allow-any-commenter", &flags.allow_any_commenter, false,
                "Act on /claude comments from any commenter; by default only users with write, "
                "admin or owner permission on the repository may start, follow up or stop work");
  run.flag_string_list("matrix-allow", &flags.matrix_allow,
                       "Matrix user (@alice:example.org) or server (:example.org) whose invitations "
                       "and !claude messages are accepted (repeatable); default: users of the "
                       "dispatcher account's own server");
  run.flag_bool("trust-events", &flags.trust_events, false,
                "Act on /claude comments and closed pull requests as the relay delivers them, "
                "without confirming them with Forgejo (anyone who reaches /wakeup can then start and "
                "stop agents)");
  run.flag_string_list("trust-network", &flags.trust_networks,
                       "Network in CIDR form (IPv4 or IPv6) whose hosts may also call /wakeup "
                       "without the secret, /slot/free, /slot/opened-pr, /broadcast, /slots, /queue "
                       "and /status (repeatable); by default only this machine may: /wakeup as any "
                       "of its users, the rest only as the dispatcher's own user or root");
  // The default of 64 also stands in DispatcherRunFlags; change both together.
  run.flag_int("memory-budget", &flags.memory_budget, 64,
               "MiB that unfinished requests may hold; past it new requests are answered 503");
  // The fields are read when the command runs, not when it is declared, so parsed values are seen.
  // Positional arguments are ignored.
  run.run = [&flags](cli::Command&, const std::vector<std::string>&) { return run_dispatcher(flags); };
}

}  // namespace tolvo
