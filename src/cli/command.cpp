/*
 * Holds the command tree and finds commands, flags and output streams in it. Tables wait in a
 * queue until a lookup, a listing or a child added by hand needs them; take_rows() then gives each
 * row an empty place, child_at() fills a place with a node, and declare() runs the row's function
 * on that node. The lists of children and rows share one index, so they must grow together.
 * Children point back to their parent, and that link serves paths, inherited flags and the root's
 * output streams.
 */
#include "cli/command.hpp"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <utility>

#include "cli/flag.hpp"
#include "platform/standard_streams.hpp"

namespace tolvo::cli {
namespace {

// A mistake in the declarations, found on the first run of the program.
[[noreturn]] void declaration_error(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

}  // namespace

Command::Command(std::string_view use, std::string_view short_text, std::string_view long_text)
    : use(use), short_text(short_text), long_text(long_text) {}

// Defined here because destroying flags_ needs the full Flag type, which the header only declares.
Command::~Command() = default;

Command& Command::add(std::unique_ptr<Command> child) {
  take_rows();  // the tables' rows keep their place before it
  child->parent_ = this;
  children_.push_back(std::move(child));
  rows_.push_back(nullptr);
  return *children_.back();
}

Command& Command::add(std::string_view use, std::string_view short_text, std::string_view long_text) {
  return add(std::make_unique<Command>(use, short_text, long_text));
}

void Command::add(std::span<const CommandSpec> table) {
  // Only the span is kept, so the rows must outlive this command. An empty table is dropped, or
  // has_children() would report children for a leaf.
  if (!table.empty()) tables_.push_back(table);
}

void Command::take_rows() const {
  if (tables_.empty()) return;
  // tables_ is emptied before the walk, so a later call returns at once and no row gets two
  // places.
  for (std::span<const CommandSpec> table : std::exchange(tables_, {})) {
    children_.reserve(children_.size() + table.size());
    rows_.reserve(children_.size() + table.size());
    for (const CommandSpec& row : table) {
      if (row.declare == nullptr && row.subcommands.empty()) {
        declaration_error(path() + " " + std::string(row.use) + ": a row needs a declare function or subcommands");
      }
      children_.emplace_back();
      rows_.push_back(&row);
    }
  }
}

Command& Command::child_at(std::size_t i) const {
  if (children_[i] == nullptr) {
    const CommandSpec& row = *rows_[i];
    auto child = std::make_unique<Command>(row.use, row.short_text);
    child->parent_ = const_cast<Command*>(this);
    child->declare_ = row.declare;
    // Only queued here: the grandchildren get no nodes until this child is asked for them.
    child->add(row.subcommands);
    children_[i] = std::move(child);
  }
  return *children_[i];
}

const std::vector<std::unique_ptr<Command>>& Command::children() const {
  take_rows();
  for (std::size_t i = 0; i < children_.size(); ++i) child_at(i);
  return children_;
}

void Command::declare() {
  if (declare_ == nullptr) return;
  // Cleared before the call, so a second declare(), even from inside the function, does nothing.
  auto declare_rest = std::exchange(declare_, nullptr);
  declare_rest(*this);
  // A group may leave run empty; a command without children may not.
  if (!has_children() && !run) declaration_error(path() + ": declared without a run function");
}

// An undeclared command without children counts as runnable, because declare() aborts if it ends
// with neither run nor children.
bool Command::runnable() const {
  return static_cast<bool>(run) || (declare_ != nullptr && !has_children());
}

// The string sits in its own allocation, so the view stays valid while owned_ grows.
std::string_view Command::keep(std::string text) { return own(std::make_unique<std::string>(std::move(text))); }

std::string_view Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::path() const {
  return parent_ ? parent_->path() + " " + std::string(name()) : std::string(name());
}

Command& Command::root() { return parent_ ? parent_->root() : *this; }

Command* Command::find_child(std::string_view child_name) const {
  take_rows();
  for (std::size_t i = 0; i < children_.size(); ++i) {
    const std::string_view name = rows_[i] != nullptr ? rows_[i]->name : children_[i]->name();
    // The first match wins when two children share a name, and only that one gets a node.
    if (name == child_name) return &child_at(i);
  }
  return nullptr;
}

Command::Flag& Command::add_flag(std::unique_ptr<Flag> flag) {
  // Only this command's own flags are compared: a subcommand may reuse the name of an inherited
  // flag, and find_flag() then returns the subcommand's.
  for (const auto& existing : flags_) {
    if (existing->name == flag->name) {
      declaration_error(path() + " flag redefined: " + std::string(flag->name));
    }
  }
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

void Command::flag_string(std::string_view name, std::string* target, std::string default_value,
                          std::string_view help) {
  *target = default_value;
  // The target already has its copy of the default, so the text can be moved.
  add_flag(std::make_unique<Flag>(Flag{.name = name,
                                       .help = help,
                                       .default_text = std::move(default_value),
                                       .target = target}));
}

void Command::flag_int(std::string_view name, int* target, int default_value, std::string_view help) {
  *target = default_value;
  add_flag(std::make_unique<Flag>(Flag{.name = name,
                                       .help = help,
                                       .default_text = std::to_string(default_value),
                                       .target = target}));
}

void Command::flag_int64(std::string_view name, std::int64_t* target, std::int64_t default_value,
                         std::string_view help) {
  *target = default_value;
  add_flag(std::make_unique<Flag>(Flag{.name = name,
                                       .help = help,
                                       .default_text = std::to_string(default_value),
                                       .target = target}));
}

void Command::flag_bool(std::string_view name, bool* target, bool default_value, std::string_view help) {
  *target = default_value;
  add_flag(std::make_unique<Flag>(Flag{.name = name,
                                       .help = help,
                                       .default_text = default_value ? "true" : "false",
                                       .target = target}));
}

void Command::flag_string_list(std::string_view name, std::vector<std::string>* target, std::string_view help) {
  target->clear();
  add_flag(std::make_unique<Flag>(Flag{.name = name, .help = help, .default_text = "[]", .target = target}));
}

void Command::persistent_flag_string(std::string_view name, std::string* target, std::string default_value,
                                     std::string_view help) {
  *target = default_value;
  add_flag(std::make_unique<Flag>(Flag{.name = name,
                                       .help = help,
                                       .default_text = std::move(default_value),
                                       .persistent = true,
                                       .target = target}));
}

Command::Flag* Command::find_flag(std::string_view flag_name) const {
  for (const auto& flag : flags_) {
    if (flag->name == flag_name) return flag.get();
  }
  // Walks from the nearest parent to the root, so the closest persistent flag wins; a parent's
  // other flags stay hidden.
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
  return top.out_ ? *top.out_ : standard_output();
}

std::ostream& Command::err() {
  Command& top = root();
  return top.err_ ? *top.err_ : standard_error();
}

void Command::print(std::string_view text) {
  Command& top = root();
  if (top.out_ != nullptr) {
    top.out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  } else {
    write_standard_output(text);
  }
}

// out(), err() and print() read these from the root only, so a call on a subcommand redirects
// nothing. Null restores the standard stream, and the streams stay the caller's.
void Command::set_output(std::ostream* out, std::ostream* err) {
  out_ = out;
  err_ = err;
}

}  // namespace tolvo::cli
