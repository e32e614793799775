// The `kubectl` stand-in (tests/fakes/bin/kubectl) as tests use it: a state
// directory of its own, the environment that puts it first on PATH, the pod's
// files, and the argument vectors it and its kcadm.sh were called with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e_support.hpp"

namespace tolvo::fakes {

class KubectlStandIn {
 public:
  using Argv = std::vector<std::string>;

  // `bin_dir` is the directory that holds the stand-in scripts.
  explicit KubectlStandIn(std::filesystem::path bin_dir);

  const std::filesystem::path& state_dir() const { return state_.path(); }
  // PATH (the stand-in first, an absolute entry) and FAKE_KUBECTL_DIR, plus
  // `extra` NAME=value entries: for e2e::ChildOptions::env. A PATH among
  // `extra` replaces the stand-in's (to show a machine without kubectl).
  std::vector<std::string> env(std::vector<std::string> extra = {}) const;

  // Places `bytes` at `pod_path` inside the Forgejo pod.
  void put_pod_file(const std::string& pod_path, const std::string& bytes) const;
  // Places `text` compressed with the real zstd at `pod_path`.
  // False when zstd failed.
  bool put_compressed_log(const std::string& pod_path, const std::string& text) const;
  // Adds an existing MAS account.
  void add_mas_user(const std::string& username) const;
  std::string mas_users() const;

  std::vector<Argv> calls() const;        // kubectl, in call order
  std::vector<Argv> kcadm_calls() const;  // kcadm.sh inside the pod

 private:
  std::filesystem::path bin_dir_;
  e2e::TempDir state_;
};

// Runs the built tolvo with `args` and the stand-in's environment.
e2e::Outcome run_with(const KubectlStandIn& kubectl, const std::string& tolvo, std::vector<std::string> args,
                      std::vector<std::string> extra_env = {});

}  // namespace tolvo::fakes
