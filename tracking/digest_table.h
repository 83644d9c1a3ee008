// The run's table of last digests: an ordered map from a line's exact text to
// the digest recorded at its most recent appearance. Keys are any bytes,
// ordered bytewise with a prefix before its extensions. Lookup and insert are
// logarithmic in the number of entries; entries are only added or replaced.
//
// Layout: each entry is one unaligned record [16 digest bytes][key length,
// LEB128][key bytes], appended to chunks that are never moved or freed before
// the table. An insert-only B-tree of 512-byte nodes orders pointers to the
// records: a leaf holds up to 63, an inner node up to 31 plus 32 children.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "tracking/md5.h"

namespace morv::tracking {

class DigestTable {
 public:
  DigestTable();
  ~DigestTable();
  DigestTable(const DigestTable&) = delete;
  DigestTable& operator=(const DigestTable&) = delete;

  // The digest recorded for text, or nullptr. The pointer stays valid until
  // the next insert. Never allocates.
  const Digest* find(std::string_view text) const;

  // One lookup that adds text with digest when it is absent: the entry's
  // digest, and whether it was added (false: the entry was there, unchanged).
  std::pair<Digest*, bool> findOrInsert(std::string_view text, const Digest& digest);

  std::size_t size() const { return size_; }

 private:
  struct Node;
  struct Leaf;
  struct Inner;

  std::byte* appendRecord(std::string_view text, const Digest& digest);
  std::byte* allocateRecord(std::size_t bytes);
  Leaf& newLeaf();
  Inner& newInner();
  static bool full(const Node& node, unsigned height);
  void splitChild(Inner& parent, unsigned index, unsigned childHeight);

  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::byte* next_ = nullptr;
  std::size_t free_ = 0;
  std::vector<std::unique_ptr<Leaf>> leaves_;
  std::vector<std::unique_ptr<Inner>> inners_;
  Node* root_ = nullptr;
  unsigned height_ = 0;  // inner levels above the leaves
  std::size_t size_ = 0;
};

}  // namespace morv::tracking
