// The run's table of last digests: an ordered map from a line's exact text to
// the digest recorded at its most recent appearance. Lookup and insert are
// logarithmic in the number of entries; entries are only added or replaced.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "tracking/md5.h"

namespace text::morvish {

class DigestTable {
 public:
  // The digest recorded for text, or nullptr. The pointer stays valid until
  // the next insert.
  const Digest* find(std::string_view text) const;
  Digest* find(std::string_view text);

  // Adds text with its digest; text must not be present yet.
  void insertNew(std::string_view text, const Digest& digest);

  std::size_t size() const { return map_.size(); }

 private:
  std::map<std::string, Digest, std::less<>> map_;
};

}  // namespace text::morvish
