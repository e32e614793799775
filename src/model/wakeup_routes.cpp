/*
 * Serves the secret wakeup path and refuses bodies that name their event twice. A request first
 * has to carry the secret after the prefix, then pass the key count, and only then reaches the
 * handler, together with a flag that says whether the operator sent it. The count comes from a
 * streaming JSON pass that builds no document, so duplicate keys are seen one by one instead of
 * being merged.
 */
#include "model/wakeup_routes.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tolvo {
namespace {

// Counts the "event" keys of the outermost object up to the first syntax error.
class EventKeyCounter : public nlohmann::json_sax<OrderedJson> {
 public:
  std::size_t count = 0;
  bool object = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Stays false when the outermost value is an array or a scalar, which makes event_key_count
    // return 0.
    if (depth_ == 0) object = true;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Depth 1 is directly inside the outermost value. In {"event":1,"x":{"event":2}} the second
    // key is at depth 2, so the count is 1.
    if (depth_ == 1 && equal_fold(name, "event")) ++count;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays add depth too, so an object inside a list is not taken for the outermost one.
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Stops the parser; the count up to here is kept.
    return false;
  }

 private:
  int depth_ = 0;
};

bool same_secret(std::string_view given, std::string_view secret) {
  // Equal lengths let the loop index both texts. It then collects the differences of all bytes
  // instead of leaving at the first one, so its running time does not tell where they differ.
  if (given.size() != secret.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    differ |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return differ == 0;
}

}  // namespace

std::size_t event_key_count(std::string_view body) {
  // Keys before a syntax error count too: a reader that stops at the first
  // value, or the agent reading the text, may still see them.
  EventKeyCounter counter;
  (void)OrderedJson::sax_parse(body.begin(), body.end(), &counter);
  return counter.object ? counter.count : 0;
}

std::optional<HttpResponse> two_event_keys_refusal(const HttpRequest& request) {
  if (request.method != "POST" || event_key_count(request.body) <= 1) return std::nullopt;
  return HttpResponse::text(400, "invalid event: more than one \"event\" key");
}

void add_secret_wakeup_route(HttpServer& server, std::string secret, RouteOptions options,
                             std::shared_ptr<const CallerPolicy> callers, WakeupHandler handler) {
  const std::string prefix = "/wakeup/";
  server.handle_prefix(
      prefix,
      [prefix, secret = std::move(secret), callers = std::move(callers),
       handler = std::move(handler)](const HttpRequest& request) {
        // For /wakeup/abc the part after the 8-character prefix is abc. Without the test for an
        // empty secret, the bare path /wakeup/ would match one.
        if (secret.empty() || !same_secret(std::string_view(request.path).substr(prefix.size()), secret)) {
          return HttpResponse::text(404, "404 page not found");
        }
        // Comes after the secret check, so a caller with a wrong path gets 404 whatever the body
        // holds.
        if (auto refused = two_event_keys_refusal(request)) return std::move(*refused);
        // Without a policy, every caller is passed on as not trusted.
        return handler(request, callers && callers->is_operator(request));
      },
      std::move(options));
}

}  // namespace tolvo
