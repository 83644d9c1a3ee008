/*
 * Pulls lines one at a time through the digest, decision and write callbacks, with the caller's
 * table as the only state carried between lines.
 */
#include "tracking/filter.h"

namespace morv::tracking {

bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ') return false;
  }
  return true;
}

Verdict decideAndRecord(DigestTable& table, const LineDigest& line) {
  const auto [recorded, added] = table.findOrInsert(line.text, line.digest);
  if (added) return Verdict::Pass;
  // Compared before the overwrite below, since recorded points into the table: digests A, A, B, A
  // for one text give Pass, Drop, Pass, Pass.
  const Verdict verdict = *recorded == line.digest ? Verdict::Drop : Verdict::Pass;
  *recorded = line.digest;
  return verdict;
}

void filterLines(DigestTable& table, const std::function<std::optional<std::string_view>()>& nextLine,
                 const std::function<LineDigest(std::string_view)>& digest,
                 const std::function<void(std::string_view)>& write) {
  while (const std::optional<std::string_view> line = nextLine()) {
    const LineDigest digested = digest(*line);
    if (decideAndRecord(table, digested) == Verdict::Pass) write(digested.text);
  }
}

}  // namespace morv::tracking
