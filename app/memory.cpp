// Refused memory ends the run at once with its own report: every allocation
// of the program goes through these, and none of them throws.
#include <cstdlib>
#include <new>

#include "app/top_level.h"

namespace {

void* allocate(std::size_t n) {
  // malloc(0) may return null, which would be taken for a refusal, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  morv::app::memoryRefused(n);
}

void* allocateAligned(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  void* p = nullptr;
  // posix_memalign wants a power of two that is a multiple of the pointer size, so with 8-byte
  // pointers an alignment of 4 is raised to 8, which still satisfies it.
  if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, n == 0 ? 1 : n) == 0) return p;
  morv::app::memoryRefused(n);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// Refusal ends the process here too, so the caller never gets the null that nothrow allows.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }

// Memory from malloc and posix_memalign alike goes back through free, so the forms below can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
