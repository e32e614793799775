/*
 * Resolves the tokens for Forgejo, Matrix and Sourcebot by trying sources in order until one gives
 * a non-empty value. Environment variables come before saved files, and the dispatcher's versions
 * put a flag ahead of both. An empty value counts as absent and lets the search go on. Some
 * resolvers fail with advice when nothing is found, while the dispatcher's Matrix ones return an
 * empty string.
 */
#include "model/tokens.hpp"

#include "base/text.hpp"
#include "model/config_folder.hpp"
#include "model/credentials.hpp"
#include "model/slot.hpp"
#include "model/tea_config.hpp"
#include "platform/files.hpp"

namespace tolvo {

Result<std::string> resolveToken(std::string_view host) {
  if (auto token = env_or_empty("FORGEJO_TOKEN"); !token.empty()) return token;
  if (auto token = tokenFromTeaConfig(host); !token.empty()) return token;
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveMatrixToken() {
  if (auto token = env_or_empty("MATRIX_TOKEN"); !token.empty()) return token;

  // The slot's saved token; any failure here only means "not from this source".
  if (auto slot = currentSlotInfo(); slot && !slot->name.empty()) {
    if (auto entries = loadAllCredentials()) {
      // The key is the whole directory name: anywhere below tolvo-slot-3 the entry "tolvo-slot-3"
      // is looked up.
      auto found = entries->find(slot->name);
      if (found != entries->end() && !found->second.MatrixToken.empty()) {
        return found->second.MatrixToken;
      }
    }
  }

  // Tried last, so a token saved for the slot wins over this one.
  if (auto token = env_or_empty("MATRIX_BOT_TOKEN"); !token.empty()) return token;
  return fail(
      "no Matrix token found; set MATRIX_TOKEN, run 'tolvo matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

Result<std::string> resolveSourcebotToken() {
  if (auto token = env_or_empty("SOURCEBOT_TOKEN"); !token.empty()) return token;
  if (auto text = read_file(config_path("sourcebot-token"))) {
    // Trimmed before the test, so a file holding only blanks or a newline counts as having no
    // token.
    if (auto token = trim(*text); !token.empty()) return token;
  }
  return fail(
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/tolvo/sourcebot-token");
}

namespace {

// The result is a view into `text`, which must outlive it. Text without the prefix comes back
// unchanged, so the calls can be nested to strip either scheme.
std::string_view without_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

Result<std::string> dispatcher_forgejo_token(std::string_view flag, std::string_view forgejo_url) {
  if (!flag.empty()) return std::string(flag);
  auto token = resolveToken(without_prefix(without_prefix(forgejo_url, "https://"), "http://"));
  if (!token) {
    // Wraps the resolver's own message, which stays readable in the middle of the new one.
    return fail("no Forgejo token: " + token.error().message() +
                " (set --forgejo-token or FORGEJO_TOKEN, or configure tea)");
  }
  return token;
}

// Having no token is a normal outcome here, so the result is a plain string and not an error.
std::string dispatcher_matrix_bot_token(std::string_view flag) {
  if (!flag.empty()) return std::string(flag);
  if (std::string token = env_or_empty("MATRIX_BOT_TOKEN"); !token.empty()) return token;
  // A missing file means no token.
  auto text = read_file(config_path("matrix-bot-token"));
  return text ? trim(*text) : std::string();
}

std::string dispatcher_matrix_sync_token(std::string_view flag, const LogFn& log) {
  if (!flag.empty()) return std::string(flag);
  if (std::string token = env_or_empty("MATRIX_SYNC_TOKEN"); !token.empty()) return token;
  auto all = loadAllCredentials();
  // Unreadable credentials are treated like a missing entry, and nothing is logged.
  if (!all) return "";
  auto entry = all->find(std::string(dispatcher_credentials_key));
  if (entry == all->end() || entry->second.MatrixToken.empty()) return "";
  // Logged only for this source, which the operator did not name; the message leaves out the token
  // itself.
  log("dispatcher: matrix sync token auto-discovered from credentials.json (tolvo-dispatcher)");
  return entry->second.MatrixToken;
}

}  // namespace tolvo
