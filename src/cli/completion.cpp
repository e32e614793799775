/*
 * Handles both ends of shell completion: the scripts a shell loads and the answers they ask the
 * program for. The completion subcommands fill a template with the program's name and print it. A
 * loaded script then runs the program with a request word and the words typed so far, which
 * complete_words turns into candidates, printed one per line before a final directive line. The
 * scripts test the directive's bits by number (1 gives up, 2 omits the trailing space, 4 rules out
 * file names), so output format and templates must change together.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <ostream>

#include "base/text.hpp"
#include "cli/flag.hpp"
#include "cli/help.hpp"
#include "cli/parser.hpp"

namespace tolvo::cli {
namespace {

// substr clamps to the length of s, so a word shorter than the prefix just compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A complete flag word: "--x..." or "-x...".
bool is_flag_word(std::string_view s) {
  return (s.size() >= 3 && s[1] == '-') || (s.size() >= 2 && s[0] == '-' && s[1] != '-');
}

// For shorthands the last letter decides, since in a group such as "-vo" it is the last flag that
// can still wait for a value in the next word. An ancestor's shorthand counts when it is
// persistent. The word must not be empty, as back() reads its last character.
Command::Flag* find_flag_for_completion(const Command& command, std::string_view word) {
  if (starts_with(word, "--")) return command.find_flag(word.substr(2));
  char c = word.back();
  for (const Command* up = &command; up != nullptr; up = up->parent()) {
    for (const auto& flag : up->flags()) {
      if (flag->shorthand == c && (up == &command || flag->persistent)) return flag.get();
    }
  }
  return nullptr;
}

std::string directive_name(int directive) {
  std::vector<std::string> names;
  if (directive & comp_error) names.push_back("Error");
  if (directive & comp_no_space) names.push_back("NoSpace");
  if (directive & comp_no_file) names.push_back("NoFileComp");
  if (names.empty()) names.push_back("Default");
  return join(names, ", ");
}

// Tests both spellings of a flag against the word: "-" matches "--verbose" and "-v", "--v" matches
// just the long one, "-v" just the short one.
void add_flag_names(const std::vector<Command::Flag*>& flags, std::string_view to_complete,
                    std::vector<std::string>& out) {
  for (const auto* flag : flags) {
    // A flag already on the line is not offered again unless it can be repeated. This relies on
    // complete_words having parsed the earlier words, which sets changed.
    if (flag->changed && !flag->is_repeatable()) continue;
    const std::string help(flag->help);
    if (std::string name = "--" + std::string(flag->name); starts_with(name, to_complete)) {
      out.push_back(name + "\t" + help);
    }
    if (flag->shorthand) {
      if (std::string name = std::string("-") + flag->shorthand; starts_with(name, to_complete)) {
        out.push_back(name + "\t" + help);
      }
    }
  }
}

std::vector<Command::Flag*> sorted_flags(const Command& command, bool inherited) {
  std::vector<Command::Flag*> flags;
  if (inherited) {
    for (const Command* up = command.parent(); up != nullptr; up = up->parent()) {
      for (const auto& flag : up->flags()) {
        // A nearer flag of the same name hides this one: the lookup from the command then finds
        // the other flag, and the pointers differ.
        if (flag->persistent && command.find_flag(flag->name) == flag.get()) flags.push_back(flag.get());
      }
    }
  } else {
    for (const auto& flag : command.flags()) flags.push_back(flag.get());
  }
  std::sort(flags.begin(), flags.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return flags;
}

// Replaces @PROG@ (the program), @FN@ (the program as a shell identifier) and
// @REQ@ (the request command) in a script template.
std::string fill(std::string_view script, std::string_view program, bool descriptions) {
  // A program name may hold characters that do not belong in an identifier, so "my-tool" becomes
  // "my_tool".
  std::string fn;
  for (char c : program) fn += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  const std::string request(descriptions ? complete_request : complete_request_no_desc);
  std::string out;
  // One pass, so inserted text is not searched for markers again. An '@' that starts none of the
  // three markers is copied as it is, which keeps shell syntax such as "${words[@]}" and
  // PowerShell's "@rest" intact.
  for (std::size_t i = 0; i < script.size();) {
    if (script.substr(i, 6) == "@PROG@") {
      out += program;
      i += 6;
    } else if (script.substr(i, 4) == "@FN@") {
      out += fn;
      i += 4;
    } else if (script.substr(i, 5) == "@REQ@") {
      out += request;
      i += 5;
    } else {
      out += script[i++];
    }
  }
  return out;
}

// The word under the cursor is a separate last argument, so an empty one is still sent. descs gets
// an empty entry where a description is missing, to keep its indexes in step with names. Listed
// entries are cut to the screen: at 80 columns, one longer than 79 characters keeps its first 75
// and gains "...)", 79 in all.
constexpr std::string_view bash_template = R"SCRIPT(# bash completion for @PROG@                                -*- shell-script -*-
#
# Load it in the current shell with:  source <(@PROG@ completion bash)

__@FN@_complete()
{
    local cur cword
    local -a words
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        # Keeps "--flag=value" and "a:b" whole.
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local out last directive
    out=$("${words[0]}" @REQ@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null)
    # The last line is ":<directive>"; anything else means the program failed.
    last=${out##*$'\n'}
    [[ $last =~ ^:[0-9]+$ ]] || return 0
    directive=${last#:}
    if [[ $out == *$'\n'* ]]; then out=${out%$'\n'*}; else out=""; fi
    (( directive & 1 )) && return 0
    (( directive & 2 )) && compopt -o nospace 2>/dev/null

    local -a names descs
    local line name width=0
    while IFS= read -r line; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        [[ $name == "$cur"* ]] || continue
        names+=("$name")
        if [[ $line == *$'\t'* ]]; then descs+=("${line#*$'\t'}"); else descs+=(""); fi
        (( ${#name} > width )) && width=${#name}
    done <<< "$out"

    if (( ${#names[@]} == 0 )); then
        # Without candidates bash offers file names, unless told not to.
        (( directive & 4 )) && compopt +o default 2>/dev/null
        return 0
    fi
    # Descriptions only when bash lists the choices (the second Tab), so that
    # they are never inserted into the command line.
    if (( ${#names[@]} > 1 )) && [[ ${COMP_TYPE:-9} == 63 ]]; then
        local i entry cols=${COLUMNS:-80}
        for i in "${!names[@]}"; do
            entry=${names[i]}
            if [[ -n ${descs[i]} ]]; then
                printf -v entry '%-*s  (%s)' "$width" "${names[i]}" "${descs[i]}"
                (( ${#entry} > cols - 1 )) && entry="${entry:0:cols-5}...)"
            fi
            COMPREPLY+=("$entry")
        done
    else
        COMPREPLY=("${names[@]}")
    fi
    return 0
}

complete -o default -F __@FN@_complete @PROG@
)SCRIPT";

// words counts from 1 here, and the quoted (@) form keeps an empty last word. _describe splits an
// entry at the first unescaped colon, so colons in the name are escaped before the description is
// joined on. Without candidates the function goes on to _files unless bit 4 is set.
constexpr std::string_view zsh_template = R"SCRIPT(#compdef @PROG@
compdef _@FN@ @PROG@

# zsh completion for @PROG@
#
# Load it in the current shell with:  source <(@PROG@ completion zsh)

_@FN@()
{
    local out last directive line name
    local -a candidates
    out=$("${words[1]}" @REQ@ "${(@)words[2,CURRENT]}" 2>/dev/null)
    # The last line is ":<directive>"; anything else means the program failed.
    last=${out##*$'\n'}
    [[ $last == :<-> ]] || return 1
    directive=${last#:}
    if [[ $out == *$'\n'* ]]; then out=${out%$'\n'*}; else out=""; fi
    (( directive & 1 )) && return 1

    for line in "${(@f)out}"; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        name=${name//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            candidates+=("$name:${line#*$'\t'}")
        else
            candidates+=("$name")
        fi
    done

    if (( ${#candidates} > 0 )); then
        if (( directive & 2 )); then
            _describe -t @FN@ 'completions' candidates -S ''
        else
            _describe -t @FN@ 'completions' candidates
        fi
        return
    fi
    (( directive & 4 )) && return 1
    _files
}

# Run only when zsh autoloads this file, not when it is sourced.
if [ "$funcstack[1]" = "_@FN@" ]; then
    _@FN@ "$@"
fi
)SCRIPT";

// The prepare function is the condition of the completion rule and also fills the list the rule
// offers. True with an empty list means no completions at all, since -f shuts out file names;
// false disables the rule and leaves fish to its file names. The directive line is removed once
// read, or it would become a candidate.
constexpr std::string_view fish_template = R"SCRIPT(# fish completion for @PROG@
#
# Load it in the current shell with:  @PROG@ completion fish | source

# Fills $__@FN@_results; false when fish should offer file names instead.
function __@FN@_prepare
    set -g __@FN@_results
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] @REQ@ $tokens[2..-1] $current 2>/dev/null)
    # The last line is ":<directive>"; anything else means the program failed.
    if not string match -qr '^:[0-9]+$' -- "$out[-1]"
        return 0
    end
    set -l directive (string sub -s 2 -- $out[-1])
    set -e out[-1]
    if test (math "bitand($directive, 1)") -ne 0
        return 0
    end
    for line in $out
        if test -n "$line"
            set -a __@FN@_results $line
        end
    end
    if test (count $__@FN@_results) -gt 0
        return 0
    end
    test (math "bitand($directive, 4)") -ne 0
end

complete -c @PROG@ -e
complete -c @PROG@ -n '__@FN@_prepare' -f -a '$__@FN@_results'
)SCRIPT";

// An empty word under the cursor has no element in the syntax tree, so it is added by hand.
// Returning an empty string suppresses PowerShell's own file names, while returning nothing lets
// them appear. The name stands in for a missing description because CompletionResult rejects an
// empty tooltip. The trailing space is part of the inserted text.
constexpr std::string_view powershell_template = R"SCRIPT(# powershell completion for @PROG@
#
# Load it in the current shell with:
#   @PROG@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor; the first is the program.
    $words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $words[0]
    $rest = @($words | Select-Object -Skip 1)
    if ($WordToComplete -eq '') {
        # Older shells drop an empty argument on its way to a program.
        if ($PSVersionTable.PSVersion -lt [version]'7.3.0' -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
            $rest += '""'
        } else {
            $rest += ''
        }
    }

    $out = @(& $program @REQ@ @rest 2>$null)
    # The last line is ":<directive>"; anything else means the program failed.
    if ($out.Count -eq 0 -or $out[-1] -notmatch '^:(\d+)$') { return }
    $directive = [int]$Matches[1]
    if (($directive -band 1) -ne 0) { return '' }
    $space = if (($directive -band 2) -ne 0) { '' } else { ' ' }

    $results = @(foreach ($line in ($out | Select-Object -SkipLast 1)) {
        if ($line -eq '') { continue }
        $name, $desc = $line -split "`t", 2
        if (-not $desc) { $desc = $name }
        [System.Management.Automation.CompletionResult]::new($name + $space, $name, 'ParameterValue', $desc)
    })
    if ($results.Count -eq 0 -and ($directive -band 4) -ne 0) { return '' }
    $results
}
)SCRIPT";

struct Shell {
  std::string_view name;
  std::string (*script)(std::string_view, bool);
  std::string_view how_to_load;
};

const Shell shells[] = {
    {"bash", bash_script,
     "To load completions in your current shell session:\n\n"
     "\tsource <(@PROG@ completion bash)\n\n"
     "To load completions for every new session, execute once:\n\n"
     "\t@PROG@ completion bash > /etc/bash_completion.d/@PROG@\n\n"
     "The bash-completion package improves the handling of words with '=' or ':'.\n"},
    {"zsh", zsh_script,
     "If shell completion is not already enabled in your environment you will need\n"
     "to enable it. You can execute the following once:\n\n"
     "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
     "To load completions in your current shell session:\n\n"
     "\tsource <(@PROG@ completion zsh)\n\n"
     "To load completions for every new session, execute once:\n\n"
     "\t@PROG@ completion zsh > \"${fpath[1]}/_@PROG@\"\n\n"
     "You will need to start a new shell for this setup to take effect.\n"},
    {"fish", fish_script,
     "To load completions in your current shell session:\n\n"
     "\t@PROG@ completion fish | source\n\n"
     "To load completions for every new session, execute once:\n\n"
     "\t@PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish\n\n"
     "You will need to start a new shell for this setup to take effect.\n"},
    {"powershell", powershell_script,
     "To load completions in your current shell session:\n\n"
     "\t@PROG@ completion powershell | Out-String | Invoke-Expression\n\n"
     "To load completions for every new session, add the output of the above command\n"
     "to your powershell profile.\n"},
};

Completions no_file_names(Command&, const std::vector<std::string>&, std::string_view) {
  return {{}, comp_no_file};
}

struct ScriptOptions {
  bool no_descriptions = false;
};

void declare_completion_group(Command& group) {
  group.long_text = group.keep("Generate the autocompletion script for " + std::string(group.root().name()) +
                               " for the specified shell.\n"
                               "See each sub-command's help for details on how to use the generated script.\n");
  group.args = ArgRule::no_args();
  group.complete = no_file_names;
}

// `completion <shell>`: the row's name says which shell.
void declare_shell_script(Command& command) {
  // The search has no end test: it relies on the command's name being in the table, so a new entry
  // in shell_commands needs a row in shells.
  const Shell* shell = std::begin(shells);
  while (shell->name != command.name()) ++shell;
  command.long_text = command.keep("Generate the autocompletion script for the " + std::string(shell->name) +
                                   " shell.\n\n" + fill(shell->how_to_load, command.root().name(), true));
  command.args = ArgRule::no_args();
  command.flags_in_use_line = false;
  command.complete = no_file_names;
  // The flag and the run function both refer to this object after the declaration returns, so it
  // is handed to the command rather than kept on the stack.
  auto& options = command.own(std::make_unique<ScriptOptions>());
  command.flag_bool("no-descriptions", &options.no_descriptions, false, "disable completion descriptions");
  command.run = [&options, script = shell->script](Command& self, const std::vector<std::string>&) -> Result<void> {
    self.out() << script(self.root().name(), !options.no_descriptions);
    return ok();
  };
}

constexpr CommandSpec shell_commands[] = {
    {"bash", "Generate the autocompletion script for bash", declare_shell_script},
    {"fish", "Generate the autocompletion script for fish", declare_shell_script},
    {"powershell", "Generate the autocompletion script for powershell", declare_shell_script},
    {"zsh", "Generate the autocompletion script for zsh", declare_shell_script},
};

constexpr CommandSpec completion_commands[] = {
    {"completion", "Generate the autocompletion script for the specified shell", declare_completion_group,
     shell_commands},
};

}  // namespace

std::string bash_script(std::string_view program, bool descriptions) {
  return fill(bash_template, program, descriptions);
}
std::string zsh_script(std::string_view program, bool descriptions) {
  return fill(zsh_template, program, descriptions);
}
std::string fish_script(std::string_view program, bool descriptions) {
  return fill(fish_template, program, descriptions);
}
std::string powershell_script(std::string_view program, bool descriptions) {
  return fill(powershell_template, program, descriptions);
}

void add_completion_command(Command& root) { root.add(completion_commands); }

void add_complete_request_command(Command& root, std::string_view word) {
  if (word != complete_request && word != complete_request_no_desc) return;
  const bool descriptions = word == complete_request;
  auto& command = root.add({}, "Request shell completion choices for the specified command-line");
  command.use = command.keep(std::string(word) + " [command-line]");
  command.long_text = command.keep(std::string(word) +
                                   " is a special command that is used by the shell completion logic\n"
                                   "to request completion choices for the specified command-line.");
  command.hidden = true;
  // The words belong to the command line being completed. Parsed here, a "--fo" still being typed
  // would be taken for a flag of this command.
  command.disable_flag_parsing = true;
  command.flags_in_use_line = false;
  command.args = ArgRule::at_least(1);
  command.run = [descriptions](Command& self, const std::vector<std::string>& words) -> Result<void> {
    Completions result = complete_words(self.root(), words);
    std::ostream& out = self.out();
    for (std::string candidate : result.candidates) {
      if (!descriptions) candidate = candidate.substr(0, candidate.find('\t'));
      // One line per candidate, whatever the description holds.
      candidate = trim(candidate.substr(0, candidate.find('\n')));
      out << candidate << "\n";
    }
    // The directive has to be the last line of the output, as the scripts read it from there; the
    // readable message goes to the error stream, which they discard.
    out << ":" << result.directive << "\n";
    self.err() << "Completion ended with directive: " << directive_name(result.directive) << "\n";
    return ok();
  };
}

// Finds the command from the finished words, decides whether the last word is a flag's value,
// parses the flags, then collects candidates. Parsing writes to the command's flags, and the later
// steps read their changed marks.
Completions complete_words(Command& root, const std::vector<std::string>& words) {
  if (words.empty()) return {};
  std::string to_complete = words.back();
  std::vector<std::string> before(words.begin(), words.end() - 1);

  auto found = Parser::find(root, before);
  if (!found.error.empty()) {
    root.err() << "[Error] unable to find a command for arguments: [" << join(before, " ") << "]\n";
    return {};
  }
  Command& command = *found.command;
  // Such a command handles its own flags, so its words cannot be read here; its completer is not
  // asked either.
  if (command.disable_flag_parsing) return {};
  // Has to come before parsing and listing, so that the help flag is both accepted and offered.
  Parser::add_help_flag(command);

  // A value for a flag: none of ours has a list of values, so the shell may
  // offer file names.
  std::vector<std::string> args = found.args;
  bool completing_value = false;
  if (!to_complete.empty() && to_complete[0] == '-') {
    completing_value = to_complete.find('=') != std::string::npos;
  } else if (!args.empty() && is_flag_word(args.back()) && args.back().find('=') == std::string::npos) {
    const Command::Flag* flag = find_flag_for_completion(command, args.back());
    // In "--out fi" the last word is the value of --out. A boolean never takes the next word. An
    // unknown flag is assumed to want a value, which ends in no candidates rather than wrong ones.
    completing_value = flag == nullptr || !flag->is_bool();
    // Without its value the flag would fail to parse, so it is left out.
    if (completing_value) args.pop_back();
  }

  auto parsed = Parser::parse_flags(command, args);
  if (parsed && parsed->saw_dash && completing_value) {
    // After "--" every word is positional, flag-like or not.
    completing_value = false;
    // found.args still has the word popped above, which is now a positional the completer has to
    // see.
    parsed = Parser::parse_flags(command, found.args);
  }
  if (!parsed) {
    root.err() << "[Error] Error while parsing flags from args [" << join(args, " ")
               << "]: " << parsed.error().message() << "\n";
    return {};
  }
  if (completing_value) return {};
  // Once help is asked for, the other words no longer matter, so nothing is offered, not even file
  // names.
  if (Parser::help_requested(command)) return {{}, comp_no_file};

  Completions result;
  if (!parsed->saw_dash && !to_complete.empty() && to_complete[0] == '-') {
    add_flag_names(sorted_flags(command, true), to_complete, result.candidates);
    add_flag_names(sorted_flags(command, false), to_complete, result.candidates);
    result.directive = comp_no_file;
    return result;
  }

  // A non-persistent flag belongs to this command alone, so its use shows that the command itself
  // is meant and no subcommand follows.
  bool local_flag_given = std::any_of(command.flags().begin(), command.flags().end(),
                                      [](const auto& flag) { return !flag->persistent && flag->changed; });
  if (parsed->positional.empty() && !local_flag_given) {
    for (Command* child : sorted_children(command)) {
      // is_available leaves out the help command, so it is let in by name.
      if (!is_available(*child) && child->name() != "help") continue;
      if (starts_with(child->name(), to_complete)) {
        result.candidates.push_back(std::string(child->name()) + "\t" + std::string(child->short_text));
      }
      // Set even when the prefix does not match, so that a mistyped subcommand does not bring up
      // file names.
      result.directive = comp_no_file;
    }
  }
  if (command.complete) {
    Completions more = command.complete(command, parsed->positional, to_complete);
    result.candidates.insert(result.candidates.end(), more.candidates.begin(), more.candidates.end());
    // The completer's directive replaces the one set above, while its candidates are added after
    // the subcommands.
    result.directive = more.directive;
  }
  return result;
}

}  // namespace tolvo::cli
