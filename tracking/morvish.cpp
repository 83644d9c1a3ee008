/*
 * Decides whether a line passes by comparing its digest with the one the table holds for the same
 * text.
 */
#include "tracking/morvish.h"

namespace text::morvish {

bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ') return false;
  }
  return true;
}

Verdict decideLine(const LineDigest& line, const DigestTable& table) {
  const Digest* recorded = table.find(line.text);
  return recorded != nullptr && *recorded == line.digest ? Verdict::Drop : Verdict::Pass;
}

void recordDigest(DigestTable& table, const LineDigest& line) {
  if (Digest* recorded = table.find(line.text)) {
    *recorded = line.digest;
  } else {
    table.insertNew(line.text, line.digest);
  }
}

Verdict decideAndRecord(DigestTable& table, const LineDigest& line) {
  const auto [recorded, added] = table.findOrInsert(line.text, line.digest);
  // A new entry already holds this line's digest, so the comparison below would drop a first
  // appearance without this return.
  if (added) return Verdict::Pass;
  const Verdict verdict = *recorded == line.digest ? Verdict::Drop : Verdict::Pass;
  *recorded = line.digest;
  return verdict;
}

}  // namespace text::morvish
