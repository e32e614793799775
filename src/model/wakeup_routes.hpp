// The two doors of a service's /wakeup: the plain path for this machine and
// trusted networks (the dispatcher reaches local listeners there), and the
// secret path registered with the relay, open to any caller.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/caller_policy.hpp"
#include "platform/http_server.hpp"

namespace tolvo {

// Members of the top-level object of `body` named "event" in any spelling
// (readers match key names without regard to case), up to a syntax error if
// there is one; 0 when the body does not begin as a JSON object.
std::size_t event_key_count(std::string_view body);

// The 400 for a POST whose body has more than one "event" key; nullopt for
// any other request.
std::optional<HttpResponse> two_event_keys_refusal(const HttpRequest& request);

// `trusted_caller`: the operator (see CallerPolicy::is_operator).
using WakeupHandler = std::function<HttpResponse(const HttpRequest&, bool trusted_caller)>;

// POST /wakeup/<secret> for every caller. A body with more than one "event"
// key is refused with 400 before `handler` sees it: the services read one of
// them and the agent the raw text, which may show it the other. Any other
// path under /wakeup/ answers 404; the secret is compared in constant time.
// `options` are the route's (body limit, handler lane, ...).
void add_secret_wakeup_route(HttpServer& server, std::string secret, RouteOptions options,
                             std::shared_ptr<const CallerPolicy> callers, WakeupHandler handler);

}  // namespace tolvo
