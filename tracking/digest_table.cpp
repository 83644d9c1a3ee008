/*
 * Looks up and adds digests in a B-tree whose nodes point to records in append-only chunks. An
 * insert descends from root_, splitting full nodes before it enters them, and appends a record
 * only after a miss in the leaf. Splits and shifts move pointers, so a record keeps its address.
 * Nodes don't store their kind: the height counted down during a descent tells Leaf from Inner.
 */
#include "tracking/digest_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace morv::tracking {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// Records above this get a chunk of their own, so a long line does not
// strand the rest of the current chunk.
constexpr std::size_t kOwnChunkBytes = kChunkBytes / 16;
// With 8-byte pointers and the count padded to 8, a leaf takes 8 + 63 * 8 = 512 bytes and an inner
// node 8 + 31 * 8 + 32 * 8 = 512.
constexpr unsigned kLeafKeys = 63;
constexpr unsigned kInnerKeys = 31;

static_assert(sizeof(Digest) == 16 && alignof(Digest) == 1);
static_assert(std::is_trivially_copyable_v<Digest>);

// Must count exactly the bytes that appendRecord writes for the length, since the record is sized
// from it: 127 takes one, 300 takes two.
std::size_t lengthBytes(std::size_t n) {
  std::size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

// Reads the length low seven bits first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. A byte below 0x80
// ends it, and the key bytes follow.
std::string_view keyOf(const std::byte* record) {
  const std::byte* p = record + sizeof(Digest);
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = std::to_integer<unsigned>(*p++);
    n |= std::size_t{b & 0x7fu} << shift;
    if (b < 0x80) break;
  }
  return {reinterpret_cast<const char*>(p), n};
}

Digest* digestOf(std::byte* record) { return std::launder(reinterpret_cast<Digest*>(record)); }

struct Slot {
  unsigned index;
  bool found;
};

// Where key is among the node's keys, or where it would go.
template <class N>
Slot search(const N& node, std::string_view key) {
  unsigned lo = 0;
  unsigned hi = node.count;
  while (lo < hi) {
    const unsigned mid = lo + (hi - lo) / 2;
    const int c = keyOf(node.keys[mid]).compare(key);
    if (c == 0) return {mid, true};
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Here lo is the number of keys below key, which is both the insert position in a leaf and the
  // index of the child to descend into.
  return {lo, false};
}

template <class T>
void insertAt(T* array, unsigned count, unsigned index, T value) {
  std::copy_backward(array + index, array + count, array + count + 1);
  array[index] = value;
}

}  // namespace

struct DigestTable::Node {
  std::uint32_t count = 0;
};

struct DigestTable::Leaf : Node {
  std::byte* keys[kLeafKeys];
};

struct DigestTable::Inner : Node {
  std::byte* keys[kInnerKeys];
  Node* children[kInnerKeys + 1];  // children[i] holds the keys below keys[i]
};

namespace {

// Moves the keys (and children) above the middle of a full node into the
// empty node to; returns the middle key, which leaves from as well.
template <class N>
std::byte* moveUpperHalf(N& from, N& to) {
  // A full leaf's 63 keys become 31, the middle and 31; an inner node's 31 become 15, the middle
  // and 15, with 16 children on each side.
  constexpr unsigned mid = std::extent_v<decltype(N::keys)> / 2;
  to.count = from.count - mid - 1;
  std::copy(from.keys + mid + 1, from.keys + from.count, to.keys);
  if constexpr (requires { N::children; }) {
    std::copy(from.children + mid + 1, from.children + from.count + 1, to.children);
  }
  from.count = mid;
  return from.keys[mid];
}

}  // namespace

DigestTable::DigestTable() = default;
// Defined here, where Leaf and Inner are complete, because destroying the unique_ptr vectors needs
// the full types.
DigestTable::~DigestTable() = default;

const Digest* DigestTable::find(std::string_view text) const {
  const Node* node = root_;
  if (node == nullptr) return nullptr;
  for (unsigned h = height_; h > 0; --h) {
    const auto& inner = static_cast<const Inner&>(*node);
    const Slot slot = search(inner, text);
    if (slot.found) return digestOf(inner.keys[slot.index]);
    node = inner.children[slot.index];
  }
  const auto& leaf = static_cast<const Leaf&>(*node);
  const Slot slot = search(leaf, text);
  return slot.found ? digestOf(leaf.keys[slot.index]) : nullptr;
}

// Full nodes are split on the way down, so the tree is whole after every
// step, and a split always has room in its parent.
std::pair<Digest*, bool> DigestTable::findOrInsert(std::string_view text, const Digest& digest) {
  if (root_ == nullptr) root_ = &newLeaf();
  if (full(*root_, height_)) {
    Inner& top = newInner();
    top.children[0] = root_;
    // height_ is still the old root's height here, and root_ changes only after the split, so a
    // failed allocation leaves the old tree in use.
    splitChild(top, 0, height_);
    root_ = &top;
    ++height_;
  }
  Node* node = root_;
  for (unsigned h = height_; h > 0; --h) {
    auto& inner = static_cast<Inner&>(*node);
    Slot slot = search(inner, text);
    if (slot.found) return {digestOf(inner.keys[slot.index]), false};
    if (full(*inner.children[slot.index], h - 1)) {
      splitChild(inner, slot.index, h - 1);
      // The split put a new key at slot.index: it may equal text, and when it is below text the
      // descent goes on in the new right half.
      const int c = keyOf(inner.keys[slot.index]).compare(text);
      if (c == 0) return {digestOf(inner.keys[slot.index]), false};
      if (c < 0) ++slot.index;
    }
    node = inner.children[slot.index];
  }
  auto& leaf = static_cast<Leaf&>(*node);
  const Slot slot = search(leaf, text);
  if (slot.found) return {digestOf(leaf.keys[slot.index]), false};
  std::byte* record = appendRecord(text, digest);
  insertAt(leaf.keys, leaf.count, slot.index, record);
  ++leaf.count;
  ++size_;
  return {digestOf(record), true};
}

std::byte* DigestTable::appendRecord(std::string_view text, const Digest& digest) {
  const std::size_t bytes = sizeof(Digest) + lengthBytes(text.size()) + text.size();
  std::byte* record = allocateRecord(bytes);
  std::construct_at(reinterpret_cast<Digest*>(record), digest);
  std::byte* p = record + sizeof(Digest);
  std::size_t n = text.size();
  for (; n >= 0x80; n >>= 7) *p++ = std::byte(0x80 | (n & 0x7f));
  *p++ = std::byte(n);
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  return record;
}

std::byte* DigestTable::allocateRecord(std::size_t bytes) {
  // next_ and free_ stay as they are, so later short records go on filling the shared chunk.
  if (bytes > kOwnChunkBytes) {
    chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
    return chunks_.back().get();
  }
  // Gives up the rest of the current chunk, less than 64 KiB because longer records never get
  // here.
  if (bytes > free_) {
    chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunkBytes));
    next_ = chunks_.back().get();
    free_ = kChunkBytes;
  }
  std::byte* record = next_;
  next_ += bytes;
  free_ -= bytes;
  return record;
}

DigestTable::Leaf& DigestTable::newLeaf() {
  static_assert(sizeof(Leaf) == 512);
  leaves_.push_back(std::make_unique<Leaf>());
  return *leaves_.back();
}

DigestTable::Inner& DigestTable::newInner() {
  static_assert(sizeof(Inner) == 512);
  inners_.push_back(std::make_unique<Inner>());
  return *inners_.back();
}

bool DigestTable::full(const Node& node, unsigned height) {
  return node.count == (height == 0 ? kLeafKeys : kInnerKeys);
}

void DigestTable::splitChild(Inner& parent, unsigned index, unsigned childHeight) {
  Node* left = parent.children[index];
  std::byte* middle;
  Node* right;
  if (childHeight == 0) {
    Leaf& to = newLeaf();
    middle = moveUpperHalf(static_cast<Leaf&>(*left), to);
    right = &to;
  } else {
    Inner& to = newInner();
    middle = moveUpperHalf(static_cast<Inner&>(*left), to);
    right = &to;
  }
  insertAt(parent.keys, parent.count, index, middle);
  // An inner node has one child more than keys, and the new right node goes just after the left
  // one it was split from.
  insertAt(parent.children, parent.count + 1, index + 1, right);
  ++parent.count;
}

}  // namespace morv::tracking
