#include "tracking/digest_table.h"

namespace text::morvish {

const Digest* DigestTable::find(std::string_view text) const {
  auto it = map_.find(text);
  return it == map_.end() ? nullptr : &it->second;
}

Digest* DigestTable::find(std::string_view text) {
  auto it = map_.find(text);
  return it == map_.end() ? nullptr : &it->second;
}

void DigestTable::insertNew(std::string_view text, const Digest& digest) {
  map_.emplace(std::string(text), digest);
}

}  // namespace text::morvish
