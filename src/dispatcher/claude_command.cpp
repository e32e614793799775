// The /claude command of a forge comment. Only the writer's own words count:
// a /claude in quoted text or in code, as the forge's Markdown (CommonMark)
// shows it, is someone's request being discussed, not one being made. A
// writer who quote-replies to refuse a stranger's request must not start it.
//
// Lines are read as CommonMark's blocks without lists and HTML blocks; code
// spans are then blanked out of the paragraphs, and /claude is looked for in
// what is left.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"

namespace tolvo {
namespace {

constexpr std::string_view command_word = "/claude";

enum class Kind { blank, prose, quote, code };

struct Fence {
  char mark;  // ` or ~
  std::size_t length;
};

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// Leading blanks as columns (a tab stops at the next multiple of four), and
// where the rest of the line starts.
struct Indent {
  std::size_t columns = 0;
  std::size_t end = 0;
};

Indent indent_of(std::string_view line) {
  Indent indent;
  for (; indent.end < line.size(); ++indent.end) {
    if (line[indent.end] == ' ')
      ++indent.columns;
    else if (line[indent.end] == '\t')
      indent.columns += 4 - indent.columns % 4;
    else
      break;
  }
  return indent;
}

std::size_t run_of(std::string_view text, std::size_t at, char c) {
  return std::min(text.find_first_not_of(c, at), text.size()) - at;
}

// `rest` is a line after an indent of at most three columns.
std::optional<Fence> opening_fence(std::string_view rest) {
  if (!rest.starts_with("```") && !rest.starts_with("~~~")) return std::nullopt;
  const Fence fence{rest[0], run_of(rest, 0, rest[0])};
  // A backtick after a backtick fence makes the line a code span instead.
  if (fence.mark == '`' && rest.find('`', fence.length) != std::string_view::npos) return std::nullopt;
  return fence;
}

bool closes(std::string_view line, const Fence& fence) {
  const Indent indent = indent_of(line);
  if (indent.columns > 3) return false;
  const std::size_t length = run_of(line, indent.end, fence.mark);
  return length >= fence.length && is_blank(line.substr(indent.end + length));
}

// The blocks open in a document, or in a block quote's content, fed a line
// at a time.
class Blocks {
 public:
  explicit Blocks(int depth = 0) : depth_(depth) {}

  Kind feed(std::string_view line) {
    if (fence_) {
      if (closes(line, *fence_)) fence_.reset();
      return Kind::code;
    }
    if (is_blank(line)) {
      paragraph_ = false;
      quote_.reset();
      return Kind::blank;
    }
    const Indent indent = indent_of(line);
    const std::string_view rest = line.substr(indent.end);
    // A comment is at most some 64 KiB, all of it '>' if it likes: deeper
    // quotes are text of the deepest one, quoted all the same.
    if (indent.columns < 4 && rest.starts_with('>') && depth_ < 32) {
      paragraph_ = false;
      if (!quote_) quote_ = std::make_unique<Blocks>(depth_ + 1);
      std::string_view content = rest.substr(1);
      if (content.starts_with(' ')) content.remove_prefix(1);
      quote_->feed(content);
      return Kind::quote;
    }
    const std::optional<Fence> fence = indent.columns < 4 ? opening_fence(rest) : std::nullopt;
    // Lazy continuation: a line without '>' still goes on with a quoted
    // paragraph, up to a blank line or a fence.
    if (!fence && quote_ && quote_->paragraph_open()) return Kind::quote;
    quote_.reset();
    if (fence) {
      fence_ = fence;
      paragraph_ = false;
      return Kind::code;
    }
    // An indented line cannot interrupt a paragraph: it goes on with it.
    if (indent.columns >= 4 && !paragraph_) return Kind::code;
    paragraph_ = true;
    return Kind::prose;
  }

 private:
  bool paragraph_open() const { return quote_ ? quote_->paragraph_open() : paragraph_; }

  int depth_;  // of block quotes around this one
  std::optional<Fence> fence_;
  bool paragraph_ = false;
  std::unique_ptr<Blocks> quote_;  // the content of an open block quote
};

struct Line {
  std::size_t begin;
  std::size_t end;  // at the '\n', or the end of the text
  Kind kind;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  Blocks blocks;
  for (std::size_t begin = 0; begin <= text.size();) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    std::string_view line = text.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back({begin, end, blocks.feed(line)});
    begin = end + 1;
  }
  return lines;
}

// Blanks out the code spans of the paragraph text[begin, end): a run of
// backticks up to the next run of the same length; a run left unclosed, or
// a backslash-escaped backtick, is plain text.
void blank_code_spans(std::string& text, std::size_t begin, std::size_t end) {
  const std::string_view paragraph = std::string_view(text).substr(0, end);
  for (std::size_t at = begin; at < end;) {
    if (paragraph[at] == '\\' && at + 1 < end && (paragraph[at + 1] == '`' || paragraph[at + 1] == '\\')) {
      at += 2;
      continue;
    }
    if (paragraph[at] != '`') {
      ++at;
      continue;
    }
    const std::size_t opening = run_of(paragraph, at, '`');
    std::size_t close = paragraph.find('`', at + opening);
    while (close != std::string_view::npos && run_of(paragraph, close, '`') != opening)
      close = paragraph.find('`', close + run_of(paragraph, close, '`'));
    if (close == std::string_view::npos) {
      at += opening;
      continue;
    }
    std::fill(text.begin() + at, text.begin() + close + opening, '\0');
    at = close + opening;
  }
}

// The text in lower case, with every byte of quotes and code blanked out.
std::string searchable(std::string_view text, const std::vector<Line>& lines) {
  std::string out = to_lower_ascii(text);
  for (std::size_t i = 0; i < lines.size();) {
    if (lines[i].kind != Kind::prose) {
      std::fill(out.begin() + lines[i].begin, out.begin() + lines[i].end, '\0');
      ++i;
      continue;
    }
    // Consecutive prose lines are one paragraph: a code span may cross lines.
    std::size_t last = i;
    while (last + 1 < lines.size() && lines[last + 1].kind == Kind::prose) ++last;
    blank_code_spans(out, lines[i].begin, lines[last].end);
    i = last + 1;
  }
  return out;
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view text) {
  const std::vector<Line> lines = lines_of(text);
  const std::size_t at = searchable(text, lines).find(command_word);
  if (at == std::string::npos) return {};
  auto line = std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return at < l.end; });
  const std::size_t after = at + command_word.size();
  std::string intent = trim(text.substr(after, line->end - after));
  // A /claude at the end of its line takes the next non-blank line, if the
  // writer wrote it: quoted or code, it is someone else's.
  while (intent.empty() && ++line != lines.end()) {
    std::string next = trim(text.substr(line->begin, line->end - line->begin));
    if (next.empty()) continue;
    if (line->kind != Kind::prose) return {"", false, true};
    intent = std::move(next);
  }
  if (equal_fold(intent, "stop") || equal_fold(intent, "cancel")) return {"", true, true};
  return {std::move(intent), false, true};
}

}  // namespace tolvo
