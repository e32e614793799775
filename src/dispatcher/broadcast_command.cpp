#include "dispatcher/broadcast_command.hpp"

#include <memory>

#include "base/json.hpp"
#include "base/text.hpp"
#include "config/flag_binding.hpp"
#include "dispatcher/commands.hpp"
#include "platform/http_client.hpp"

namespace tolvo {
namespace {

constexpr const char* broadcast_long_text =
    "POSTs a JSON message to POST /broadcast on the local dispatcher, which fans\n"
    "it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP\n"
    "line to stdout, so any armed Monitor in that session sees it immediately.\n"
    "\n"
    "Example \u2014 ask all agents to restart their wakeup listener after a brew upgrade:\n"
    "  tolvo dispatcher broadcast --message \"Please restart your wakeup listener: brew "
    "reinstall tolvo-multitool && tolvo agent wakeup ...\"";

}  // namespace

Result<void> run_broadcast(const DispatcherBroadcastFlags& flags, std::ostream& out) {
  OrderedJson payload;
  payload["event"] = flags.event;
  payload["message"] = flags.message;

  // No time limit: the dispatcher answers once every slot has been tried.
  const HttpClient client;
  auto response = client.post_json(
      "http://127.0.0.1:" + std::to_string(flags.dispatcher_port) + "/broadcast", encode(payload));
  if (!response) return fail_wrap("posting to dispatcher", response.error());

  // A reply that arrived can still be a refusal: 299 passes, 300 fails. The check comes before the
  // print so that out receives accepted answers only.
  if (response->status >= 300) return fail(returned_http("dispatcher", *response, BodyText::trimmed));
  out << trim(response->body) << "\n";
  return ok();
}

void declare_dispatcher_broadcast_command(cli::Command& broadcast) {
  broadcast.long_text = broadcast_long_text;
  // The command owns the flags because the bound pointers and the run callback use them after this
  // function has returned.
  auto& flags = broadcast.own(std::make_unique<DispatcherBroadcastFlags>());
  broadcast.flag_int("dispatcher-port", &flags.dispatcher_port, default_dispatcher_port,
                     "Local dispatcher port");
  config::bind(broadcast, "dispatcher-port", config::Setting::dispatcher_port);
  broadcast.flag_string("message", &flags.message, "",
                        "Human-readable message to include in the broadcast");
  // The default lives here, not in the struct: a caller that builds its own flags must set event
  // itself.
  broadcast.flag_string("event", &flags.event, "broadcast",
                        "Event type to set in the broadcast payload");
  broadcast.run = [&flags](cli::Command& command, const std::vector<std::string>&) {
    return run_broadcast(flags, command.out());
  };
}

}  // namespace tolvo
