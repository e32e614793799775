#include "cli/command.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/flag.hpp"

namespace tolvo::cli {

Command::Command(std::string use, std::string short_text, std::string long_text)
    : use(std::move(use)), short_text(std::move(short_text)), long_text(std::move(long_text)) {}

Command::~Command() = default;

Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::add(std::string use, std::string short_text, std::string long_text) {
  return add(std::make_unique<Command>(std::move(use), std::move(short_text), std::move(long_text)));
}

std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

Command& Command::root() { return parent_ ? parent_->root() : *this; }

Command* Command::find_child(std::string_view child_name) const {
  for (const auto& child : children_) {
    if (child->name() == child_name) return child.get();
  }
  return nullptr;
}

Command::Flag& Command::add_flag(std::unique_ptr<Flag> flag) {
  for (const auto& existing : flags_) {
    if (existing->name == flag->name) {
      // Two flags of one name can only be a mistake in the declarations.
      std::fprintf(stderr, "%s flag redefined: %s\n", path().c_str(), flag->name.c_str());
      std::abort();
    }
  }
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

void Command::flag_string(std::string name, std::string* target, std::string default_value, std::string help) {
  *target = default_value;
  add_flag(std::make_unique<Flag>(Flag{.name = std::move(name),
                                       .help = std::move(help),
                                       .default_text = std::move(default_value),
                                       .target = target}));
}

void Command::flag_int(std::string name, int* target, int default_value, std::string help) {
  *target = default_value;
  add_flag(std::make_unique<Flag>(Flag{.name = std::move(name),
                                       .help = std::move(help),
                                       .default_text = std::to_string(default_value),
                                       .target = target}));
}

void Command::flag_int64(std::string name, std::int64_t* target, std::int64_t default_value, std::string help) {
  *target = default_value;
  add_flag(std::make_unique<Flag>(Flag{.name = std::move(name),
                                       .help = std::move(help),
                                       .default_text = std::to_string(default_value),
                                       .target = target}));
}

void Command::flag_bool(std::string name, bool* target, bool default_value, std::string help) {
  *target = default_value;
  add_flag(std::make_unique<Flag>(Flag{.name = std::move(name),
                                       .help = std::move(help),
                                       .default_text = default_value ? "true" : "false",
                                       .target = target}));
}

void Command::flag_string_list(std::string name, std::vector<std::string>* target, std::string help) {
  target->clear();
  add_flag(std::make_unique<Flag>(
      Flag{.name = std::move(name), .help = std::move(help), .default_text = "[]", .target = target}));
}

void Command::persistent_flag_string(std::string name, std::string* target, std::string default_value,
                                     std::string help) {
  *target = default_value;
  add_flag(std::make_unique<Flag>(Flag{.name = std::move(name),
                                       .help = std::move(help),
                                       .default_text = std::move(default_value),
                                       .persistent = true,
                                       .target = target}));
}

Command::Flag* Command::find_flag(std::string_view flag_name) const {
  for (const auto& flag : flags_) {
    if (flag->name == flag_name) return flag.get();
  }
  for (const Command* up = parent_; up != nullptr; up = up->parent_) {
    for (const auto& flag : up->flags_) {
      if (flag->persistent && flag->name == flag_name) return flag.get();
    }
  }
  return nullptr;
}

bool Command::changed(std::string_view flag_name) const {
  const Flag* flag = find_flag(flag_name);
  return flag != nullptr && flag->changed;
}

std::ostream& Command::out() {
  Command& top = root();
  return top.out_ ? *top.out_ : std::cout;
}

std::ostream& Command::err() {
  Command& top = root();
  return top.err_ ? *top.err_ : std::cerr;
}

void Command::set_output(std::ostream* out, std::ostream* err) {
  out_ = out;
  err_ = err;
}

}  // namespace tolvo::cli
