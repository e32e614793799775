#include "model/relay.hpp"

#include <string>
#include <utility>

#include "base/json.hpp"
#include "model/records.hpp"

namespace tolvo {

Result<void> relayCall(std::string_view method, std::string_view endpoint, std::string_view repo,
                       std::int64_t issue, std::string_view branch, std::string_view url) {
  const HttpClient client(relay_call_time_limit);
  return relayCall(client, method, endpoint, repo, issue, branch, url);
}

Result<void> relayCall(const HttpClient& client, std::string_view method,
                       std::string_view endpoint, std::string_view repo, std::int64_t issue,
                       std::string_view branch, std::string_view url) {
  const agentRegistration registration{std::string(repo), issue, std::string(branch),
                                       std::string(url)};
  ClientRequest request =
      json_request(std::string(method), std::string(endpoint), encode(to_json(registration)));
  // The status decides; an error body cut short is still shown as far as it came.
  request.cut_body = CutBody::status_only;

  // Transport failures already name the method, the URL and the cause.
  auto response = client.send(request);
  if (!response) return fail(response.error());
  if (response->status < 300) return ok();
  return fail(returned_http("relay", *response, BodyText::as_received));
}

Result<void> RelayRegistration::call(std::string_view method) const {
  return relayCall(method, relay + "/register", registration.repo, registration.issue,
                   registration.branch, registration.url);
}

}  // namespace tolvo
