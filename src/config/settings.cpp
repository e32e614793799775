#include "config/settings.hpp"

#include <charconv>

#include "base/deployment.hpp"
#include "base/text.hpp"
#include "model/dispatcher_address.hpp"

namespace tolvo::config {
namespace {

const std::vector<SettingInfo>& table() {
  static const std::vector<SettingInfo> settings = {
      {Setting::relay_url, "relay_url", "TOLVO_RELAY_URL", Kind::url, deployment::relay_url,
       "relay base URL (dispatcher run, agent wakeup/register/deregister)"},
      {Setting::forgejo_url, "forgejo_url", "TOLVO_FORGEJO_URL", Kind::url, deployment::forgejo_url,
       "Forgejo base URL (dispatcher run; its host for the forge commands)"},
      {Setting::matrix_homeserver, "matrix_homeserver", "TOLVO_MATRIX_HOMESERVER", Kind::url,
       deployment::matrix_url, "Matrix homeserver URL (dispatcher run, agent wakeup, matrix-send/read)"},
      {Setting::sourcebot_url, "sourcebot_url", "TOLVO_SOURCEBOT_URL", Kind::url,
       std::string("https://") + deployment::sourcebot_host, "Sourcebot URL (its host for codesearch)"},
      {Setting::repo, "repo", "TOLVO_REPO", Kind::repo, deployment::repo,
       "default repository, owner/name (dispatcher run, agent, ci; comment and issue view after the "
       "git remote)"},
      {Setting::dispatcher_port, "dispatcher_port", "TOLVO_DISPATCHER_PORT", Kind::port,
       std::string(default_dispatcher_port_text),
       "the dispatcher's local port (dispatcher run/broadcast/status; agent commands reach it there)"},
      {Setting::slots, "slots", "TOLVO_SLOTS", Kind::slot_list, "",
       "the dispatcher's slots, name=URL each (dispatcher run; --slot replaces them)"},
  };
  return settings;
}

bool is_http_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) {
      std::string_view rest = url.substr(scheme.size());
      return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \t\r\n") == std::string_view::npos;
    }
  }
  return false;
}

Result<std::string> check_text(const SettingInfo& setting, std::string text) {
  switch (setting.kind) {
    case Kind::url: {
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      if (!is_http_url(text)) return fail("expected an http:// or https:// URL, got " + quote(text));
      return text;
    }
    case Kind::repo: {
      const auto slash = text.find('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
          text.find('/', slash + 1) != std::string::npos ||
          text.find_first_of(" \t\r\n") != std::string::npos) {
        return fail("expected owner/name, got " + quote(text));
      }
      return text;
    }
    case Kind::port: {
      int port = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return fail("expected a port number from 1 to 65535, got " + quote(text));
      }
      return text;
    }
    case Kind::slot_list: {
      const auto equals = text.find('=');
      if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
        return fail("expected name=URL, got " + quote(text));
      }
      return text;
    }
  }
  return text;
}

}  // namespace

std::span<const SettingInfo> all_settings() { return table(); }

const SettingInfo& info(Setting setting) {
  for (const auto& entry : table())
    if (entry.setting == setting) return entry;
  return table().front();  // unreachable: the table names every setting
}

const SettingInfo* find_setting(std::string_view key) {
  for (const auto& entry : table())
    if (entry.key == key) return &entry;
  return nullptr;
}

Result<std::vector<std::string>> check_value(const SettingInfo& setting, std::vector<std::string> texts) {
  if (setting.kind != Kind::slot_list && texts.size() != 1) {
    return fail("expected one value, got " + std::to_string(texts.size()));
  }
  for (auto& text : texts) {
    auto checked = check_text(setting, trim(text));
    if (!checked) return fail(checked.error());
    text = std::move(*checked);
  }
  return texts;
}

std::string mask_secrets(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t authority = scheme + 3;
    std::size_t end = text.find_first_of("/?# \t", authority);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view host_part = text.substr(authority, end - authority);
    const auto at = host_part.rfind('@');
    const auto colon = host_part.find(':');
    out.append(text.substr(pos, authority - pos));
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
      out.append(host_part.substr(0, colon + 1));
      out.append("***");
      out.append(host_part.substr(at));
    } else {
      out.append(host_part);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string url_authority(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

}  // namespace tolvo::config
