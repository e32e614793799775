// What `dispatcher run` and `agent wakeup` do alike before they serve: check
// the port, guard the server, and keep the registration with the relay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/caller_policy.hpp"
#include "platform/http_server.hpp"

namespace tolvo {

// `error` as a configuration failure: the service exits with status 78, and
// its unit does not restart it in vain.
Failure configuration_error(const Error& error);

// The --port value as a port number (0: the system's choice); out of range it
// is a configuration error, found before anything is started.
Result<std::uint16_t> service_port(int port);

// Who the service answers: browsers never, and the routes for this machine
// or the operator (RouteOptions::callers), and the trust checks of the secret
// /wakeup, only this machine and `trusted`; of this machine's accounts the
// operator's routes answer the service's own and root.
// `host_names`: names of this machine the service registered itself under.
std::shared_ptr<const CallerPolicy> guard_service(HttpServer& server, std::vector<IpNetwork> trusted,
                                                  std::vector<std::string> host_names = {});

}  // namespace tolvo
