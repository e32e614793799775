/*
 * Holds what the agent commands share for talking to the dispatcher: flag declaration, slot
 * lookup, the JSON POST and the status check. Sending and judging are separate steps, so a caller
 * of post_to_dispatcher must pass the answer to require_success or check the status itself.
 */
#include "agent/dispatcher_client.hpp"

#include "config/flag_binding.hpp"
#include "model/dispatcher_address.hpp"
#include "model/slot.hpp"

namespace tolvo {

DispatcherFlags& add_dispatcher_flags(cli::Command& command) {
  // The command owns the flags, so the returned reference stays valid for run callbacks that
  // capture it.
  auto& flags = command.own(std::make_unique<DispatcherFlags>());
  command.flag_string("slot", &flags.slot, "",
                      "slot name (default: auto-detected from worktree path)");
  command.flag_string("dispatcher-url", &flags.dispatcher_url, std::string(default_dispatcher_url),
                      "dispatcher base URL");
  config::bind(command, "dispatcher-url", config::Setting::dispatcher_port, config::Form::local_url);
  return flags;
}

Result<std::string> slot_name(const DispatcherFlags& flags) {
  // An explicit --slot wins without looking at the working directory.
  if (!flags.slot.empty()) return flags.slot;
  auto info = currentSlotInfo();
  if (!info) return fail_wrap("--slot not set and could not auto-detect from path", info.error());
  return info->name;
}

Result<ClientResponse> post_to_dispatcher(const HttpClient& client, std::string url,
                                          const OrderedJson& body) {
  ClientRequest request = json_request("POST", std::move(url), encode(body));
  // The status decides; an error body cut short is still shown as far as it came.
  request.cut_body = CutBody::status_only;
  return client.send(request);
}

Result<void> require_success(const ClientResponse& response) {
  // 204 passes, while a redirect such as 302 fails like 404 or 500.
  if (response.status < 300) return ok();
  return fail(http_status_text(response, BodyText::as_received));
}

Result<void> notifyDispatcherDone(std::string_view dispatcher_url, std::string_view slot) {
  return notifyDispatcherDone(HttpClient(), dispatcher_url, slot);
}

Result<void> notifyDispatcherDone(const HttpClient& client, std::string_view dispatcher_url,
                                  std::string_view slot) {
  OrderedJson body;
  body["slot"] = std::string(slot);
  // The path is simply appended, so a base URL ending in a slash would give "//slot/free".
  auto response = post_to_dispatcher(client, std::string(dispatcher_url) + "/slot/free", body);
  if (!response) return fail(response.error());
  return require_success(*response);
}

}  // namespace tolvo
