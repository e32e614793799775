// The parser against a small tree of its own: help layout, flag syntax and
// errors, argument rules, suggestions and completion candidates.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/command.hpp"
#include "cli/completion.hpp"
#include "cli/flag.hpp"

namespace tolvo::cli {
namespace {

// Runs whole argument lists through execute and compares the exit status, both output streams and
// the values the flags left behind. Tree is built by hand and its handlers record into a Values
// member, while TableTree takes its commands from static rows whose declare functions record into
// one shared global. Cases that run a command build a fresh tree, because a run adds commands and
// flags and changes the bound values. The integer cases call parse_int directly, and the
// completion helper first uses a run to prepare the tree and then asks complete_words.
struct Values {
  std::string name;
  int count = 0;
  std::int64_t big = 0;
  bool all = false;
  bool keep = true;
  std::vector<std::string> tags;
  std::string host;
  std::vector<std::string> args;
  int runs = 0;
};

// app
//   serve [flags]      every flag type, any arguments
//   one <x>            exactly one argument
//   pair [a] <b>       one or two
//   search (group, persistent --host)
//     repos            no arguments
//     query <q>
//   fail               returns an error
class Tree {
 public:
  Tree() : root("app", "The app") {
    Command& serve = root.add("serve", "Serve things", "Serve things until stopped.\n\nReally.\n");
    // The word in backquotes becomes the value's name in help: the line reads `--name who`
    // followed by "the who to greet".
    serve.flag_string("name", &v.name, "", "the `who` to greet");
    // The default of 3 matters to two tests: the help page must print it, and another passes 3
    // explicitly to show that the flag still counts as changed.
    serve.flag_int("count", &v.count, 3, "how many");
    serve.flag_int64("big", &v.big, 0, "a large number");
    serve.flag_bool("all", &v.all, false, "everything");
    serve.flag_bool("keep", &v.keep, true, "keep going");
    serve.flag_string_list("tag", &v.tags, "a tag (repeatable)");
    serve.run = record();
    root.add("one <x>", "Exactly one").args = ArgRule::exact(1);
    root.find_child("one")->run = record();
    Command& pair = root.add("pair [a] <b>", "One or two");
    pair.args = ArgRule::range(1, 2);
    pair.run = record();
    Command& search = root.add("search", "Search group");
    // Being persistent, the flag is also accepted by `query` and `repos`, and may stand before or
    // after their names.
    search.persistent_flag_string("host", &v.host, "example.invalid", "host name");
    Command& repos = search.add("repos", "List repositories");
    repos.args = ArgRule::no_args();
    repos.run = record();
    search.add("query <q>", "Query").run = record();
    // The wrapped error reads "notifying dispatcher: connection refused". It is the handler's own
    // failure, so it shows that execute reports such errors in the same layout as parsing errors.
    root.add("fail", "Always fails").run = [](Command&, const std::vector<std::string>&) -> Result<void> {
      return fail_wrap("notifying dispatcher", Error("connection refused"));
    };
    // The streams are declared after `root`, so they are handed over in the constructor body,
    // where they already exist.
    root.set_output(&out, &err);
  }

  int run(std::vector<std::string> args) { return execute(root, args); }

  Values v;
  Command root;
  std::ostringstream out, err;

 private:
  // The handler captures `this`, and the flags hold addresses inside `v`. A Tree must therefore
  // stay where it was built; a moved copy would still write to the old object.
  RunFn record() {
    return [this](Command&, const std::vector<std::string>& args) -> Result<void> {
      v.args = args;
      ++v.runs;
      return ok();
    };
  }
};

// The commands are sorted, not in the order Tree adds them. `completion`, `help` and the -h flag
// are not added by Tree at all: execute installs them during the run.
const char* root_help =
    "The app\n"
    "\n"
    "Usage:\n"
    "  app [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  fail        Always fails\n"
    "  help        Help about any command\n"
    "  one         Exactly one\n"
    "  pair        One or two\n"
    "  search      Search group\n"
    "  serve       Serve things\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for app\n"
    "\n"
    "Use \"app [command] --help\" for more information about a command.\n";

TEST(CliHelp, RootAloneAndHelpFormsPrintTheSameSortedList) {
  // The first element spells out its type so that the list's element type can be deduced; the
  // others can then be bare braces.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    Tree t;
    EXPECT_EQ(t.run(args), 0);
    EXPECT_EQ(t.out.str(), root_help) << testing::PrintToString(args);
    EXPECT_EQ(t.err.str(), "");
  }
}

TEST(CliHelp, LeafShowsLongTextTypedFlagsAndDefaults) {
  Tree t;
  EXPECT_EQ(t.run({"serve", "--help"}), 0);
  // Flags are sorted by long name, whether or not they have a letter. Defaults of false, 0 and the
  // empty string are left out, whereas 3 and true are shown.
  EXPECT_EQ(t.out.str(),
            "Serve things until stopped.\n"
            "\n"
            "Really.\n"
            "\n"
            "Usage:\n"
            "  app serve [flags]\n"
            "\n"
            "Flags:\n"
            "      --all               everything\n"
            "      --big int           a large number\n"
            "      --count int         how many (default 3)\n"
            "  -h, --help              help for serve\n"
            "      --keep              keep going (default true)\n"
            "      --name who          the who to greet\n"
            "      --tag stringArray   a tag (repeatable)\n");
  // Asking for help must not start the handler.
  EXPECT_EQ(t.v.runs, 0);
}

TEST(CliHelp, PersistentFlagIsGlobalBelowItsGroup) {
  Tree t;
  // Goes through the `help` command rather than --help. The flag belongs to `search`, so on the
  // page of `query` it moves under "Global Flags", while the page of `search` itself lists it
  // under "Flags".
  EXPECT_EQ(t.run({"help", "search", "query"}), 0);
  EXPECT_EQ(t.out.str(),
            "Query\n"
            "\n"
            "Usage:\n"
            "  app search query <q> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for query\n"
            "\n"
            "Global Flags:\n"
            "      --host string   host name (default \"example.invalid\")\n");
}

TEST(CliHelp, GroupAloneOrWithUnknownWordPrintsItsHelp) {
  const char* group_help =
      "Search group\n"
      "\n"
      "Usage:\n"
      "  app search [command]\n"
      "\n"
      "Available Commands:\n"
      "  query       Query\n"
      "  repos       List repositories\n"
      "\n"
      "Flags:\n"
      "  -h, --help          help for search\n"
      "      --host string   host name (default \"example.invalid\")\n"
      "\n"
      "Use \"app search [command] --help\" for more information about a command.\n";
  // With "nope", find stops at `search` without an error because just the root refuses unknown
  // words. `search` has no handler, so execute prints its help and returns 0, the same as for the
  // group alone.
  for (std::vector<std::string> args : {std::vector<std::string>{"search"}, {"search", "nope"}}) {
    Tree t;
    EXPECT_EQ(t.run(args), 0);
    EXPECT_EQ(t.out.str(), group_help);
    EXPECT_EQ(t.err.str(), "");
  }
}

TEST(CliHelp, UnknownHelpTopicGoesToStandardError) {
  Tree t;
  // The status is 0 even though the message goes to the error stream, because the handler of
  // `help` reports the topic itself and returns success.
  EXPECT_EQ(t.run({"help", "nope"}), 0);
  EXPECT_EQ(t.out.str(), "");
  // rfind with position 0 matches only at the start, which makes this a prefix test; the rest of
  // the usage text is covered by the other help tests.
  EXPECT_EQ(t.err.str().rfind("Unknown help topic [`nope`]\nUsage:\n  app [command]\n", 0), 0u) << t.err.str();
}

// A tree from static tables: `app make build <what>` and `app make clean`,
// with the group's persistent --target. Each declare function counts its
// calls, so a test sees what a run declared.
namespace tables {

// The declare functions are plain functions named in constant tables and have no object to write
// to, so what they record lives in this global.
struct Declared {
  int group = 0, build = 0, clean = 0;
  std::string target;
  std::vector<std::string> built;
} declared;

// The flag is bound to the global, so its storage outlives every tree built from these rows.
void declare_make(Command& make) {
  ++declared.group;
  make.persistent_flag_string("target", &declared.target, "all", "what to work on");
}

void declare_build(Command& build) {
  ++declared.build;
  build.long_text = "Builds one thing.";
  build.args = ArgRule::exact(1);
  build.run = [](Command&, const std::vector<std::string>& args) -> Result<void> {
    declared.built = args;
    return ok();
  };
}

void declare_clean(Command& clean) {
  ++declared.clean;
  clean.run = [](Command&, const std::vector<std::string>&) -> Result<void> { return ok(); };
}

// `clean` stands before `build`, so the tests can tell sorted output from plain row order.
constexpr CommandSpec make_commands[] = {
    {"clean", "Remove what was built", declare_clean},
    {"build <what>", "Build one thing", declare_build},
};
// The last field hangs the child rows under `make`, so one add() call on the root brings in the
// whole tree.
constexpr CommandSpec groups[] = {{"make", "Make things", declare_make, make_commands}};

struct TableTree {
  TableTree() {
    // Building a tree clears the shared record. Checks on `declared` must come before the next
    // TableTree is made in the same test.
    declared = {};
    root.add(groups);
    root.set_output(&out, &err);
  }
  int run(std::vector<std::string> args) { return execute(root, args); }
  Command root{"app", "The app"};
  std::ostringstream out, err;
};

}  // namespace tables

TEST(CliTables, OnlyTheCommandsOnThePathAreDeclared) {
  tables::TableTree t;
  // The group's flag stands between the two command words. find skips "lib" as its value, goes on
  // to `build`, and leaves the flag in the list, so it is parsed as an inherited flag of `build`.
  EXPECT_EQ(t.run({"make", "--target", "lib", "build", "parser"}), 0) << t.err.str();
  EXPECT_EQ(tables::declared.built, std::vector<std::string>{"parser"});
  EXPECT_EQ(tables::declared.target, "lib");
  EXPECT_EQ(tables::declared.group, 1);
  EXPECT_EQ(tables::declared.build, 1);
  // find declares a command when it steps into it, so a sibling off the path stays untouched.
  EXPECT_EQ(tables::declared.clean, 0);

  // The argument rule a declare function sets holds like any other.
  tables::TableTree wrong;
  // `build` demands exactly one word and gets none. The rule exists only because find ran
  // declare_build before execute checked the count.
  EXPECT_EQ(wrong.run({"make", "build"}), 1);
  EXPECT_THAT(wrong.err.str(), testing::HasSubstr("Error: accepts 1 arg(s), received 0\n"));
}

TEST(CliTables, ListsShowRowsThatAreNotDeclaredYet) {
  tables::TableTree group;
  // A group without a handler prints its help, and that lists children whose declare functions
  // have not run: their names and short texts come from the rows.
  EXPECT_EQ(group.run({"make"}), 0);
  EXPECT_EQ(group.out.str(),
            "Make things\n"
            "\n"
            "Usage:\n"
            "  app make [command]\n"
            "\n"
            "Available Commands:\n"
            "  build       Build one thing\n"
            "  clean       Remove what was built\n"
            "\n"
            "Flags:\n"
            "  -h, --help            help for make\n"
            "      --target string   what to work on (default \"all\")\n"
            "\n"
            "Use \"app make [command] --help\" for more information about a command.\n");
  // Both counters at zero show that listing the children declared neither of them.
  EXPECT_EQ(tables::declared.build + tables::declared.clean, 0);

  tables::TableTree help;
  // Here `build` is the topic itself, so find declares it and the page opens with the long text
  // from declare_build, not the short text of the row.
  EXPECT_EQ(help.run({"help", "make", "build"}), 0);
  EXPECT_EQ(help.out.str(),
            "Builds one thing.\n"
            "\n"
            "Usage:\n"
            "  app make build <what> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for build\n"
            "\n"
            "Global Flags:\n"
            "      --target string   what to work on (default \"all\")\n");

  tables::TableTree completion;
  // The last word is the one being completed; an empty one asks for everything that fits there.
  // The output is one candidate per line, name and text split by a tab, and then the directive.
  EXPECT_EQ(completion.run({"__complete", "make", ""}), 0);
  EXPECT_EQ(completion.out.str(), "build\tBuild one thing\nclean\tRemove what was built\n:4\n");
}

// A lookup by name makes that child alone; listing the children later must
// show it in its row's place, once, beside the rows made then.
TEST(CliTables, ChildFoundByNameKeepsItsRowsPlace) {
  Command root{"app", "The app"};
  root.add(tables::make_commands);
  // Looked up before children() is called, so this child exists ahead of the row that stands
  // before it in the table.
  Command* build = root.find_child("build");
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(build->use, "build <what>");
  EXPECT_EQ(build->parent(), &root);
  // A miss must leave no trace: the list checked below holds no entry for this name.
  EXPECT_EQ(root.find_child("no-such"), nullptr);
  root.add("extra", "Added by hand");

  std::vector<std::string_view> names;
  for (const auto& child : root.children()) names.push_back(child->name());
  // Rows keep the table's order, unsorted, and the command added by hand comes after them.
  EXPECT_EQ(names, (std::vector<std::string_view>{"clean", "build", "extra"}));
  // The same pointer proves that listing the children reused the object made by the first lookup.
  // Otherwise pointers held by callers would go stale.
  EXPECT_EQ(root.find_child("build"), build);
  EXPECT_EQ(root.find_child("extra")->parent(), &root);
}

struct Failing {
  std::vector<std::string> args;
  std::string text;
  std::string usage_of;  // the command whose usage follows the Error: line
};

TEST(CliErrors, ErrorLineUsageBlankLineThenTheTextAgain) {
  // Each row fails at a different step: argument count, flag lookup, value conversion or the
  // handler. In `-hx` the help flag is already set when 'x' fails, so the row also shows that an
  // error wins over a help request.
  const Failing cases[] = {
      {{"one"}, "accepts 1 arg(s), received 0", "one"},
      {{"one", "a", "b"}, "accepts 1 arg(s), received 2", "one"},
      {{"pair"}, "accepts between 1 and 2 arg(s), received 0", "pair"},
      {{"pair", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3", "pair"},
      {{"search", "repos", "x"}, "unknown command \"x\" for \"app search repos\"", "search repos"},
      {{"serve", "--foo"}, "unknown flag: --foo", "serve"},
      {{"serve", "--foo=1"}, "unknown flag: --foo", "serve"},
      {{"serve", "-x"}, "unknown shorthand flag: 'x' in -x", "serve"},
      {{"serve", "-hx"}, "unknown shorthand flag: 'x' in -x", "serve"},
      {{"serve", "---x"}, "bad flag syntax: ---x", "serve"},
      {{"serve", "--name"}, "flag needs an argument: --name", "serve"},
      {{"serve", "--count", "abc"},
       "invalid argument \"abc\" for \"--count\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax",
       "serve"},
      {{"serve", "--count=3000000000"},
       "invalid argument \"3000000000\" for \"--count\" flag: strconv.ParseInt: parsing \"3000000000\": value out "
       "of range",
       "serve"},
      {{"serve", "--all=yes"},
       "invalid argument \"yes\" for \"--all\" flag: strconv.ParseBool: parsing \"yes\": invalid syntax", "serve"},
      {{"serve", "--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax",
       "serve"},
      {{"fail"}, "notifying dispatcher: connection refused", "fail"},
  };
  for (const auto& c : cases) {
    Tree t;
    EXPECT_EQ(t.run(c.args), 1) << c.text;
    // A second tree prints the same command's help, and the part from "Usage:" on serves as the
    // expected usage. The layout is thus not written out again for each row.
    Tree h;
    std::vector<std::string> help_args;
    // `usage_of` may be a path of several words: "search repos" becomes two arguments.
    for (const auto& word : split(c.usage_of, " ")) help_args.push_back(word);
    help_args.push_back("--help");
    ASSERT_EQ(h.run(help_args), 0);
    std::string help = h.out.str();
    std::string usage = help.substr(help.find("Usage:"));
    // The usage text already ends in a newline, so the added one produces the blank line before
    // the repeated error.
    EXPECT_EQ(t.err.str(), "Error: " + c.text + "\n" + usage + "\n" + c.text + "\n");
    EXPECT_EQ(t.out.str(), "");
    EXPECT_EQ(t.v.runs, 0);
  }
}

TEST(CliErrors, UnknownRootWordHintsInsteadOfUsage) {
  struct Case {
    std::string word;
    std::string suggestions;
  };
  const Case cases[] = {
      {"bogus", ""},
      {"serv", "\n\nDid you mean this?\n\tserve\n"},     // prefix
      {"SERVE", "\n\nDid you mean this?\n\tserve\n"},    // case is ignored
      {"pear", "\n\nDid you mean this?\n\tpair\n"},      // distance 2
      {"on", "\n\nDid you mean this?\n\tone\n"},
      {"s", "\n\nDid you mean this?\n\tsearch\n\tserve\n"},
      {"hlep", ""},  // help is never suggested
  };
  for (const auto& c : cases) {
    Tree t;
    // The --help after the unknown word changes nothing: find reports the error before any flag is
    // parsed.
    EXPECT_EQ(t.run({c.word, "--help"}), 1);
    std::string text = "unknown command \"" + c.word + "\" for \"app\"" + c.suggestions;
    // Unlike the errors of a found command, this one gives a one-line hint instead of the usage
    // text, and the message, suggestions included, appears before and after it.
    EXPECT_EQ(t.err.str(), "Error: " + text + "\nRun 'app --help' for usage.\n" + text + "\n");
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(CliFlags, SyntaxFormsAndInterleavedWords) {
  Tree t;
  // Words and flags are mixed on purpose, so that `a` and `b` must be collected from between them.
  // The value of --big starts with a dash and is still taken as a value, and after "--" both
  // `--name` and `-h` are ordinary words, so no help is printed.
  EXPECT_EQ(t.run({"serve", "a", "--name", "x", "b", "--count=0x10", "--all", "--keep=false", "--tag", "t1",
                   "--tag=t2", "--big", "-9223372036854775808", "--", "--name", "-h"}),
            0);
  EXPECT_EQ(t.v.name, "x");
  // The value was given as 0x10, so the prefix selects base 16.
  EXPECT_EQ(t.v.count, 16);
  EXPECT_TRUE(t.v.all);
  EXPECT_FALSE(t.v.keep);
  // The smallest 64-bit value has a magnitude one larger than the greatest, so it fails if the
  // digits are read as a positive int64 and negated afterwards.
  EXPECT_EQ(t.v.big, INT64_MIN);
  // A list flag appends with each use and accepts both spellings, with a space and with '='.
  EXPECT_EQ(t.v.tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(t.v.args, (std::vector<std::string>{"a", "b", "--name", "-h"}));
}

TEST(CliFlags, FlagBeforeTheCommandWordAndValueThatLooksLikeAFlag) {
  Tree t;
  // At the root --host is unknown and is assumed to take a value; at `search` it is known to take
  // one. Either way "h.example" is not mistaken for a command. The second --host then replaces the
  // first, and its value may start with a dash because it follows '='.
  EXPECT_EQ(t.run({"search", "--host", "h.example", "query", "q", "--host=-x"}), 0);
  EXPECT_EQ(t.v.host, "-x");
  EXPECT_EQ(t.v.args, (std::vector<std::string>{"q"}));
}

TEST(CliFlags, ChangedEvenWhenSetToTheDefault) {
  Tree t;
  bool changed_count = false, changed_name = false;
  // The handler is replaced before the run. It captures the two locals by reference, which works
  // because execute calls it while they are still in scope.
  t.root.find_child("serve")->run = [&](Command& c, const std::vector<std::string>&) -> Result<void> {
    changed_count = c.changed("count");
    changed_name = c.changed("name");
    return ok();
  };
  // 3 equals the default, so comparing values could not reveal the flag; changed() has to report
  // that it was given.
  EXPECT_EQ(t.run({"serve", "--count", "3"}), 0);
  EXPECT_TRUE(changed_count);
  EXPECT_FALSE(changed_name);
}

TEST(CliFlags, LeafIgnoresExtraWordsAndHelpFlagWinsOverRun) {
  Tree t;
  // `serve` sets no argument rule, so extra words reach the handler instead of failing the count
  // check.
  EXPECT_EQ(t.run({"serve", "extra", "words"}), 0);
  EXPECT_EQ(t.v.runs, 1);
  Tree h;
  // -h is honored after a positional word as well, since parsing does not stop at the first word
  // that is not a flag.
  EXPECT_EQ(h.run({"serve", "extra", "-h"}), 0);
  EXPECT_EQ(h.v.runs, 0);
  EXPECT_EQ(h.out.str().rfind("Serve things until stopped.", 0), 0u);
}

TEST(CliIntegers, GoLiteralSyntax) {
  struct Case {
    std::string text;
    int bits;
    std::int64_t value;
    std::string error;  // empty: valid
  };
  // A leading 0 means octal, so "017" is 1*8 + 7 = 15 and "08" is refused for its digit 8. An
  // underscore may stand between digits or right after a base prefix, so "0x_1F" is 31, but not
  // first, last or doubled. The 32-bit rows sit on both sides of each limit: 2147483647 passes and
  // 2147483648 is out of range.
  const Case cases[] = {
      {"42", 64, 42, ""},
      {"-42", 64, -42, ""},
      {"+7", 64, 7, ""},
      {"0x1F", 64, 31, ""},
      {"0X1f", 64, 31, ""},
      {"0o17", 64, 15, ""},
      {"017", 64, 15, ""},
      {"0b101", 64, 5, ""},
      {"0", 64, 0, ""},
      {"1_000", 64, 1000, ""},
      {"0x_1F", 64, 31, ""},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"", 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"abc", 64, 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"08", 64, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", 64, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"1__0", 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_1", 64, 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_", 64, 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"--1", 64, 0, "strconv.ParseInt: parsing \"--1\": invalid syntax"},
      {" 1", 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1.5", 64, 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"9223372036854775808", 64, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999999", 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"2147483648", 32, 0, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"-2147483649", 32, 0, "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_int(c.text, c.bits);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value and there is none after a
      // failure.
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

// Each request is a fresh process: a fresh tree, with help and completion
// installed as a real run does.
std::vector<std::string> complete(std::vector<std::string> words, int* directive = nullptr) {
  Tree t;
  // Run for its side effect: execute adds `help` and `completion` to the tree, which
  // complete_words alone is not relied on to do. The printed help and the status are ignored.
  t.run({"help"});
  auto result = complete_words(t.root, words);
  if (directive) *directive = result.directive;
  return result.candidates;
}

TEST(CliCompletion, CandidatesForCommandsFlagsAndValues) {
  int directive = -1;
  // The last word is the unfinished one. Both commands starting with "se" are offered, in
  // alphabetical order.
  EXPECT_EQ(complete({"se"}, &directive),
            (std::vector<std::string>{"search\tSearch group", "serve\tServe things"}));
  EXPECT_EQ(directive, comp_no_file);
  EXPECT_EQ(complete({"h"}), (std::vector<std::string>{"help\tHelp about any command"}));
  // "--host" and "x" are passed over as a flag and its value, so the empty word is completed among
  // the children of `search`.
  EXPECT_EQ(complete({"search", "--host", "x", ""}),
            (std::vector<std::string>{"query\tQuery", "repos\tList repositories"}));
  EXPECT_EQ(complete({"serve", "--c"}), (std::vector<std::string>{"--count\thow many"}));
  // A flag already given is not offered again, unless it repeats.
  EXPECT_EQ(complete({"serve", "--all", "--a"}), std::vector<std::string>{});
  // A list flag may be given again, so it is still offered after its first use.
  EXPECT_EQ(complete({"serve", "--tag", "x", "--t"}),
            (std::vector<std::string>{"--tag\ta tag (repeatable)"}));
  // A single dash matches both spellings: the inherited --host, and the help flag once in its long
  // and once in its short form.
  EXPECT_EQ(complete({"search", "query", "-"}),
            (std::vector<std::string>{"--host\thost name", "--help\thelp for query", "-h\thelp for query"}));
  // Values and positional words of a leaf: the shell's own file names.
  EXPECT_EQ(complete({"serve", "--name", ""}, &directive), std::vector<std::string>{});
  EXPECT_EQ(directive, comp_default);
  EXPECT_EQ(complete({"serve", "x", ""}, &directive), std::vector<std::string>{});
  EXPECT_EQ(directive, comp_default);
  // Answered by the completion handler of `help`, which looks up "search" from the root and lists
  // its children that start with "r".
  EXPECT_EQ(complete({"help", "search", "r"}), (std::vector<std::string>{"repos\tList repositories"}));
  EXPECT_EQ(complete({"completion", "f"}),
            (std::vector<std::string>{"fish\tGenerate the autocompletion script for fish"}));
}

TEST(CliCompletion, RequestCommandPrintsCandidatesThenDirective) {
  // The first pair names its type for the deduction; the second request word asks for the same
  // candidate without the tab and description.
  for (auto [word, line] : {std::pair{"__complete", "serve\tServe things\n"}, {"__completeNoDesc", "serve\n"}}) {
    Tree t;
    // The request words are not in the tree beforehand. execute adds the matching command during
    // the run, because the first word names no existing child.
    EXPECT_EQ(t.run({word, "serv"}), 0);
    EXPECT_EQ(t.out.str(), std::string(line) + ":4\n");
  }
}

}  // namespace
}  // namespace tolvo::cli
