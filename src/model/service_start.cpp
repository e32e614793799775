/*
 * Start-up steps for a service: turn errors into configuration failures, check the port and guard
 * the server.
 */
#include "model/service_start.hpp"

#include <utility>

namespace tolvo {

Failure configuration_error(const Error& error) {
  return fail(Error(ErrorKind::configuration, error.message()));
}

Result<std::uint16_t> service_port(int port) {
  // Checked before the cast, which would turn 65536 into 0; both 0 and 65535 pass.
  if (port < 0 || port > 65535) {
    return configuration_error(
        Error("listen tcp: address 0.0.0.0:" + std::to_string(port) + ": invalid port"));
  }
  return static_cast<std::uint16_t>(port);
}

std::shared_ptr<const CallerPolicy> guard_service(HttpServer& server, std::vector<IpNetwork> trusted,
                                                  std::vector<std::string> host_names) {
  CallerPolicy::Options callers;
  callers.trusted = std::move(trusted);
  callers.host_names = std::move(host_names);
  auto policy = std::make_shared<const CallerPolicy>(std::move(callers));
  // The caller gets back the same policy object that guard_server received.
  guard_server(server, policy);
  return policy;
}

}  // namespace tolvo
