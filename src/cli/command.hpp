// The command tree: commands with typed flags, argument rules, generated help,
// "did you mean" suggestions and shell completion.
//
// The tree comes from static tables (CommandSpec), with every text a view of
// the table. A command makes the node of a row only when that child is looked
// up by name (or all of them when its children are listed), and declares the
// rest (long help, flags, argument rule, run function) only when the parser
// reaches it: a run touches the code and data of the commands on its path,
// not the whole tree.
//
// Flag storage belongs to whoever declares the command (usually an options
// struct owned by the command through own()).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvo::cli {

// How many positional arguments a command takes.
struct ArgRule {
  enum class Kind { any, exact, range, none, at_least };
  Kind kind = Kind::any;
  int min = 0;
  int max = 0;
  static constexpr ArgRule exact(int n) { return {Kind::exact, n, n}; }
  static constexpr ArgRule range(int lo, int hi) { return {Kind::range, lo, hi}; }
  static constexpr ArgRule no_args() { return {Kind::none, 0, 0}; }
  static constexpr ArgRule at_least(int n) { return {Kind::at_least, n, 0}; }
};

class Command;

// One row of a command table: what a list of commands shows, and how the rest
// is declared once the command is used. A row without subcommands is a
// command that runs: its `declare` sets the run function.
struct CommandSpec {
  constexpr CommandSpec(std::string_view use, std::string_view short_text, void (*declare)(Command&) = nullptr,
                        std::span<const CommandSpec> subcommands = {})
      : use(use), name(use.substr(0, use.find(' '))), short_text(short_text), declare(declare),
        subcommands(subcommands) {}

  std::string_view use;         // "opened-pr <pr>": first word is the name
  // The first word of `use`, measured when the table is compiled: looking a
  // command up by name reads the text of rows whose name has its length only.
  std::string_view name;
  std::string_view short_text;  // one line for command lists
  void (*declare)(Command& command) = nullptr;      // long help, flags, argument rule, run function
  std::span<const CommandSpec> subcommands = {};    // a group's rows, in any order
};
using RunFn = std::function<Result<void>(Command& command, const std::vector<std::string>& args)>;

// What the shell completion scripts act on, besides the candidates.
enum CompDirective : int {
  comp_default = 0,   // the shell may fall back to file names
  comp_error = 1,     // offer nothing
  comp_no_space = 2,  // no blank after the completed word
  comp_no_file = 4,   // no file names when there is no candidate
};

// Candidates are "word" or "word\tdescription".
struct Completions {
  std::vector<std::string> candidates;
  int directive = comp_default;
};
using CompleteFn = std::function<Completions(Command& command, const std::vector<std::string>& args,
                                             std::string_view to_complete)>;

class Command {
 public:
  // The texts are views: they must outlive the command (literals, tables, or
  // text given to keep()).
  Command(std::string_view use, std::string_view short_text, std::string_view long_text = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string_view use;         // "opened-pr <pr>": first word is the name
  std::string_view short_text;  // one line for command lists
  std::string_view long_text;   // shown by --help when set
  ArgRule args;
  RunFn run;               // empty: a group
  bool hidden = false;
  std::string_view version;           // root only: when set, `--version` prints "<name> <version>"
  bool flags_in_use_line = true;      // false: no " [flags]" after the usage line
  bool disable_flag_parsing = false;  // every word, dashes included, goes to `run`
  CompleteFn complete;                // candidates for positional words, when set

  // Adds a child and returns it.
  Command& add(std::unique_ptr<Command> child);
  Command& add(std::string_view use, std::string_view short_text, std::string_view long_text = {});
  // Adds one child per row, and below each the rows of its subcommands; the
  // nodes are made when the children are first asked for.
  void add(std::span<const CommandSpec> table);

  // Runs the row's `declare` once. The parser declares each command it walks
  // through, parents first; commands built by hand are declared already.
  void declare();
  // A command that runs, or will once declared.
  bool runnable() const;

  // Keeps `text` as long as the command, for texts made at run time.
  std::string_view keep(std::string text);

  std::string_view name() const;
  std::string path() const;  // "tolvo agent wakeup"
  Command* parent() const { return parent_; }
  Command& root();
  const std::vector<std::unique_ptr<Command>>& children() const;
  // Makes the node of that child alone.
  Command* find_child(std::string_view name) const;
  // Whether children() would list any, without making their nodes.
  bool has_children() const { return !children_.empty() || !tables_.empty(); }

  // Flags. The default is stored into `target` at declaration. Names and help
  // texts are views, like the command's texts.
  void flag_string(std::string_view name, std::string* target, std::string default_value, std::string_view help);
  void flag_int(std::string_view name, int* target, int default_value, std::string_view help);
  void flag_int64(std::string_view name, std::int64_t* target, std::int64_t default_value, std::string_view help);
  void flag_bool(std::string_view name, bool* target, bool default_value, std::string_view help);
  // Repeatable; each use appends one value.
  void flag_string_list(std::string_view name, std::vector<std::string>* target, std::string_view help);
  // Also accepted (and inherited) by every subcommand.
  void persistent_flag_string(std::string_view name, std::string* target, std::string default_value,
                              std::string_view help);

  // True when the flag was set on the command line, even to its default.
  bool changed(std::string_view flag) const;

  // Keeps `state` alive as long as the command (options structs).
  template <class T>
  T& own(std::unique_ptr<T> state) {
    T& ref = *state;
    owned_.push_back(std::shared_ptr<void>(std::move(state)));
    return ref;
  }

  struct Flag;  // defined in cli/flag.hpp
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  // This command's flag or an inherited persistent one; nullptr when unknown.
  Flag* find_flag(std::string_view name) const;

  // Where the parser and the commands write: the root's streams, by default
  // standard output and standard error. Tests point them elsewhere.
  std::ostream& out();
  std::ostream& err();
  void set_output(std::ostream* out, std::ostream* err);
  // Writes `text` where out() does; on standard output without starting the
  // stream library, for commands that print a line or two.
  void print(std::string_view text);

 private:
  friend class Parser;
  Flag& add_flag(std::unique_ptr<Flag> flag);
  // Gives each row in tables_ its place in children_, still without a node.
  void take_rows() const;
  // The node of children_[i], made from its row if it has none yet.
  Command& child_at(std::size_t i) const;
  // Made on first use, so changed by const readers too. children_ and rows_
  // run side by side: a row whose node is not made yet has a null child; a
  // child added by hand has no row.
  mutable std::vector<std::unique_ptr<Command>> children_;
  mutable std::vector<const CommandSpec*> rows_;
  mutable std::vector<std::span<const CommandSpec>> tables_;  // rows without a place yet
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::shared_ptr<void>> owned_;
  void (*declare_)(Command&) = nullptr;  // still to run
  Command* parent_ = nullptr;
  bool help_value_ = false;  // storage of the -h/--help flag the parser adds
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// Runs the command named by `args` (without the program name) and returns the
// exit status. Help goes to standard output (status 0); errors print the
// "Error: <text>" line and usage (or the "Run '... --help' for usage." hint)
// to standard error, then the text once more, and give status 1.
int execute(Command& root, const std::vector<std::string>& args);

}  // namespace tolvo::cli
