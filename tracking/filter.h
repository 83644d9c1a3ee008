// The change filter: which input lines reach standard output.
//
// A line passes when no earlier line of the run had its exact text, or when
// its content's digest differs from the one recorded at the most recent
// earlier line with that text; every other line is dropped. Each line is
// decided against the table of the lines before it, then recorded, whatever
// its verdict.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "tracking/digest_table.h"
#include "tracking/md5.h"

namespace morv::tracking {

// True when text is empty or made only of U+0020 SPACE: such a line names no
// file and counts as empty content.
bool blank(std::string_view text);

struct LineDigest {
  std::string_view text;  // the line exactly as read: key and output text
  Digest digest;
};

enum class Verdict { Pass, Drop };

// Decides the line against the table of the earlier lines and records its
// digest (added, or replacing the old one), in one lookup.
Verdict decideAndRecord(DigestTable& table, const LineDigest& line);

// The run: for each line that nextLine gives (nullopt at the end), digest it,
// decide and record it in the table, and hand it to write when it passes,
// before the next line is asked for. A failure of any of the three leaves at
// once: the lines before it are written, the failing line is not.
void filterLines(DigestTable& table, const std::function<std::optional<std::string_view>()>& nextLine,
                 const std::function<LineDigest(std::string_view)>& digest,
                 const std::function<void(std::string_view)>& write);

}  // namespace morv::tracking
