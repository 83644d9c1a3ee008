// The change filter: which input lines reach standard output.
//
// A line passes when no earlier line of the run had its exact text, or when
// its content's digest differs from the one recorded at the most recent
// earlier line with that text; every other line is dropped. Line i is decided
// against the table of lines 0..i-1, then recorded, whatever its verdict.
//
// The output sequence is pulled: next() digests and decides lines only until
// one passes, so a passed line is written before the next input line is read,
// and no input is awaited beyond the line being handled.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "tracking/digest_table.h"
#include "tracking/md5.h"

namespace text::morvish {

// True when text is empty or made only of U+0020 SPACE.
bool blank(std::string_view text);

struct LineDigest {
  std::string_view text;  // the line exactly as read: key and output text
  Digest digest;
};

enum class Verdict { Pass, Drop };

Verdict decideLine(const LineDigest& line, const DigestTable& table);
void recordDigest(DigestTable& table, const LineDigest& line);

// decideLine, then recordDigest, in one lookup of the table: the same verdict
// and the same table afterwards as the two in turn.
Verdict decideAndRecord(DigestTable& table, const LineDigest& line);

// The sequence of action(x) over the elements x that next() gives, in order.
// The action runs on the first element when the sequence is made, and on each
// later element when advance() asks for it; current() gives the stored result
// (nullopt past the last element) without running anything again.
template <class Next, class Action>
class MapLinesInOrder {
 public:
  MapLinesInOrder(Next next, Action action) : next_(std::move(next)), action_(std::move(action)) {
    advance();
  }
  const auto& current() const { return current_; }
  void advance() {
    if (auto element = next_()) {
      current_.emplace(action_(*element));
    } else {
      current_.reset();
    }
  }

 private:
  Next next_;
  Action action_;
  std::optional<std::invoke_result_t<Action&, decltype(*std::declval<Next&>()())>> current_;
};

template <class Next, class Action>
MapLinesInOrder<Next, Action> mapLinesInOrder(Action action, Next next) {
  return MapLinesInOrder<Next, Action>(std::move(next), std::move(action));
}

// The output sequence of the filter over a line sequence (next() gives
// optional lines) and a digester (a line to its LineDigest).
template <class Next, class Digester>
class OutputSequence {
 public:
  OutputSequence(Next lines, Digester digester)
      : digests_(std::move(lines), std::move(digester)) {}

  // The next line to write, or nullopt at the end. The view stays valid until
  // the next call.
  std::optional<std::string_view> next() {
    for (;;) {
      if (decided_) digests_.advance();
      const auto& line = digests_.current();
      if (!line) return std::nullopt;
      decided_ = true;
      if (decideAndRecord(table_, *line) == Verdict::Pass) return line->text;
    }
  }

  const DigestTable& table() const { return table_; }

 private:
  MapLinesInOrder<Next, Digester> digests_;
  DigestTable table_;
  bool decided_ = false;
};

// Starts the filter: asks for the first line and digests it now.
template <class Next, class Digester>
OutputSequence<Next, Digester> morvmd5(Next lines, Digester digester) {
  return OutputSequence<Next, Digester>(std::move(lines), std::move(digester));
}

}  // namespace text::morvish
