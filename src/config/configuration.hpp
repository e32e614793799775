// Where each setting's value comes from: the environment, then the user's
// file, then the system's file, then the build. (A flag given on the command
// line comes before all of them; see flag_binding.hpp.) The files are read
// once, by the first command that asks for a setting, never at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/settings.hpp"

namespace tolvo::config {

// What the configuration is read from.
struct Inputs {
  // An environment variable, nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // The files, the one that wins first.
  std::vector<std::string> files;
  // A file that is missing is skipped unless it was named (TOLVO_CONFIG).
  bool files_named = false;
};

// The files of this process: TOLVO_CONFIG alone when it is set (empty: none),
// otherwise ~/.config/tolvo/config.yaml, then /etc/tolvo/config.yaml.
Inputs process_inputs();

struct Resolved {
  std::vector<std::string> values;  // one for every setting but slots
  std::string origin;               // "TOLVO_REPO", "/etc/tolvo/config.yaml:3", "default"
  bool from_default = false;
};

struct FileState {
  std::string path;
  std::string state;  // "read", "missing", or what went wrong
};

class Configuration {
 public:
  // Reads the files now; problems with them are kept and reported by resolve
  // when a setting reaches them.
  explicit Configuration(Inputs inputs);

  // The value in force without a flag. Fails when the source that decides it
  // holds a bad value, or a file it must look through cannot be read.
  Result<Resolved> resolve(Setting setting) const;

  // Keys that name no setting: "<file>:<line>: unknown setting \"x\" (ignored)".
  const std::vector<std::string>& warnings() const { return warnings_; }
  std::vector<FileState> files() const;

 private:
  struct Entry {
    Result<std::vector<std::string>> texts = std::vector<std::string>{};
    int line = 0;
  };
  struct File {
    std::string path;
    bool missing = false;
    std::optional<Error> error;  // unreadable or not a settings file
    std::vector<std::pair<std::string, Entry>> entries;
  };
  void read(File& file, bool named);

  std::function<std::optional<std::string>(std::string_view)> env_;
  std::vector<File> files_;
  std::vector<std::string> warnings_;
};

// The configuration of this process, read on first use; its warnings go to
// standard error then.
const Configuration& process_configuration();

// The value of a single-valued setting for this process.
Result<std::string> setting_text(Setting setting);
// The same, but nullopt when only the build's default gives one.
Result<std::optional<std::string>> configured_text(Setting setting);

}  // namespace tolvo::config
