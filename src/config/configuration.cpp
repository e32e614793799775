/*
 * Finds the value of a setting in the environment, then in the configuration files in order, then
 * in the built-in default. The constructor reads the files once and keeps their entries, with an
 * error stored beside the file or entry it concerns; resolve reports such an error when its lookup
 * reaches it. process_configuration holds a shared instance, and setting_text and configured_text
 * are short ways to ask it for a single text.
 */
#include "config/configuration.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "platform/files.hpp"

namespace tolvo::config {
namespace {

constexpr const char* system_file = "/etc/tolvo/config.yaml";

std::string kind_of(const YamlNode& node) {
  if (node.is_sequence()) return "a list";
  if (node.is_mapping()) return "a mapping";
  return "a text";
}

// The texts of a value as the file holds it: one scalar, or for a list
// setting a list of scalars.
Result<std::vector<std::string>> texts_of(const SettingInfo& setting, const YamlNode& node) {
  if (setting.kind == Kind::slot_list) {
    if (!node.is_sequence()) return fail("expected a list of name=URL texts, got " + kind_of(node));
    std::vector<std::string> texts;
    for (const auto& item : node.items) {
      if (!item.is_scalar()) return fail("expected a list of name=URL texts, got " + kind_of(item) + " in it");
      texts.push_back(item.text);
    }
    return texts;
  }
  if (!node.is_scalar()) return fail("expected a text, got " + kind_of(node));
  return std::vector<std::string>{node.text};
}

// Blanks separate the entries of a list in the environment.
std::vector<std::string> env_texts(const SettingInfo& setting, const std::string& value) {
  if (setting.kind != Kind::slot_list) return {value};
  std::vector<std::string> texts;
  std::size_t pos = 0;
  while (pos < value.size()) {
    // For " a=x  b=y" the first entry starts at 1 and ends before 4; the next starts at 6 and runs
    // to the end, 9. Trailing blanks give no start and end the loop.
    const auto start = value.find_first_not_of(" \t\r\n", pos);
    if (start == std::string::npos) break;
    auto end = value.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = value.size();
    texts.push_back(value.substr(start, end - start));
    pos = end;
  }
  return texts;
}

}  // namespace

Inputs process_inputs() {
  Inputs inputs;
  inputs.env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // A set TOLVO_CONFIG replaces the usual files. Set but empty, it means that no file is read at
  // all.
  if (const char* named = std::getenv("TOLVO_CONFIG")) {
    if (*named != '\0') inputs.files.push_back(named);
    inputs.files_named = true;
    return inputs;
  }
  // The home file goes before the system file, because resolve takes the first file that has the
  // key.
  if (auto home = home_dir(); home && !home->empty()) {
    inputs.files.push_back(*home + "/.config/tolvo/config.yaml");
  }
  inputs.files.push_back(system_file);
  return inputs;
}

Configuration::Configuration(Inputs inputs) : env_(std::move(inputs.env)) {
  for (auto& path : inputs.files) {
    File file;
    file.path = std::move(path);
    read(file, inputs.files_named);
    files_.push_back(std::move(file));
  }
}

void Configuration::read(File& file, bool named) {
  // A usual file may be absent. A named one is read regardless, so its absence becomes an error
  // instead of being passed over.
  if (!named && !file_exists(file.path)) {
    file.missing = true;
    return;
  }
  auto text = read_file(file.path);
  if (!text) {
    file.error = wrap("reading configuration", text.error());
    return;
  }
  auto parsed = parse_yaml(*text);
  if (const auto* error = std::get_if<YamlSyntaxError>(&parsed)) {
    file.error = Error(file.path + ":" + std::to_string(error->line) + ": not YAML: " + error->problem);
    return;
  }
  const YamlNode& root = std::get<YamlNode>(parsed);
  if (root.is_null()) return;  // an empty file
  if (!root.is_mapping()) {
    file.error = Error(file.path + ": expected a mapping of settings, got " + kind_of(root));
    return;
  }
  for (const auto& member : root.members) {
    const int line = member.key.line;
    const std::string key = member.key.is_scalar() ? member.key.text : "";
    const std::string where = file.path + ":" + std::to_string(line);
    const SettingInfo* setting = find_setting(key);
    if (setting == nullptr) {
      warnings_.push_back(where + ": unknown setting " + quote(key) + " (ignored)");
      continue;
    }
    if (member.value.is_null()) continue;  // "repo:" with nothing after it: not set
    Entry entry;
    entry.line = line;
    // A value of the wrong shape is stored as an error, not raised, so one bad entry does not
    // block the other settings in the file.
    entry.texts = texts_of(*setting, member.value);
    file.entries.emplace_back(key, std::move(entry));
  }
}

Result<Resolved> Configuration::resolve(Setting setting) const {
  const SettingInfo& about = info(setting);
  // A variable holding just blanks counts as unset. A bad value fails here instead of falling back
  // to the files.
  if (auto value = env_ ? env_(about.env) : std::nullopt; value && !trim(*value).empty()) {
    auto checked = check_value(about, env_texts(about, *value));
    if (!checked) return fail_wrap(about.env, checked.error());
    return Resolved{std::move(*checked), std::string(about.env), false};
  }
  for (const File& file : files_) {
    if (file.missing) continue;
    // A file that could not be read or parsed stops the search, since it might have held the key.
    // A value found in an earlier file has already been returned by then.
    if (file.error) return fail(*file.error);
    for (const auto& [key, entry] : file.entries) {
      if (key != about.key) continue;
      const std::string where = file.path + ":" + std::to_string(entry.line);
      if (!entry.texts) return fail_wrap(where + ": " + key, entry.texts.error());
      auto checked = check_value(about, *entry.texts);
      if (!checked) return fail_wrap(where + ": " + key, checked.error());
      return Resolved{std::move(*checked), where, false};
    }
  }
  std::vector<std::string> values;
  // Without a default the list stays empty, which setting_text turns into an empty text and
  // configured_text into no value.
  if (!about.build_default.empty()) values.push_back(about.build_default);
  return Resolved{std::move(values), "default", true};
}

std::vector<FileState> Configuration::files() const {
  std::vector<FileState> out;
  for (const File& file : files_) {
    out.push_back({file.path, file.missing ? "missing" : file.error ? file.error->message() : "read"});
  }
  return out;
}

// The static is built on the first call, so files are read and warnings logged once. The
// environment is asked again at each resolve, because process_inputs passes a function and not a
// copy of the variables.
const Configuration& process_configuration() {
  static const Configuration configuration = [] {
    Configuration loaded(process_inputs());
    for (const auto& warning : loaded.warnings()) log_plain("warning: " + warning);
    return loaded;
  }();
  return configuration;
}

Result<std::string> setting_text(Setting setting) {
  auto resolved = process_configuration().resolve(setting);
  if (!resolved) return fail(resolved.error());
  return resolved->values.empty() ? std::string() : resolved->values.front();
}

Result<std::optional<std::string>> configured_text(Setting setting) {
  auto resolved = process_configuration().resolve(setting);
  if (!resolved) return fail(resolved.error());
  if (resolved->from_default || resolved->values.empty()) return std::optional<std::string>();
  return std::optional<std::string>(resolved->values.front());
}

}  // namespace tolvo::config
