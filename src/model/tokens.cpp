#include "model/tokens.hpp"

#include "base/text.hpp"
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
      auto found = entries->find(slot->name);
      if (found != entries->end() && !found->second.MatrixToken.empty()) {
        return found->second.MatrixToken;
      }
    }
  }

  if (auto token = env_or_empty("MATRIX_BOT_TOKEN"); !token.empty()) return token;
  return fail(
      "no Matrix token found; set MATRIX_TOKEN, run 'tolvo matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

Result<std::string> resolveSourcebotToken() {
  if (auto token = env_or_empty("SOURCEBOT_TOKEN"); !token.empty()) return token;
  if (auto home = home_dir(); home && !home->empty()) {
    // Concatenated, not joined: the home is used exactly as given.
    if (auto text = read_file(*home + "/.config/tolvo/sourcebot-token")) {
      if (auto token = trim(*text); !token.empty()) return token;
    }
  }
  return fail(
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/tolvo/sourcebot-token");
}

}  // namespace tolvo
