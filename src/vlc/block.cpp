/*
 * Allocates blocks whose header and storage share one 32-byte-aligned allocation, reuses blocks of
 * up to 188 bytes through a per-thread free list, and resizes blocks in place or by copying. Each
 * block carries its own release function, so block_Release, chains and the FIFO free it without
 * knowing its origin: plain blocks are freed, pooled ones go back to the releasing thread's cache,
 * and block_Init's blocks abort. block_Realloc is how headers are put in front, using the 32 bytes
 * kept before the data.
 */
#include "vlc/block.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr size_t block_alignment = 32;
// Header, padding and alignment: what a block of n bytes takes beyond n.
constexpr size_t block_overhead = 256;
// In-place resizing may waste this much storage before copying instead.
constexpr size_t realloc_waste_limit = 2048;

// self comes first, so the block_t pointer is also the start of the allocation that free receives;
// storage follows at the next 32-byte boundary.
struct block_sys {
  block_t self;
  alignas(block_alignment) uint8_t storage[1];
};

// Release function of block_Init's blocks, which point into memory the caller owns.
void block_no_release(block_t* block) {
  fprintf(stderr, "block %p has no release callback! This is a bug!\n", static_cast<void*>(block));
  abort();
}

// Valid only for blocks from block_new or the pool; its one use is an assertion, so it is marked
// maybe_unused for builds without assertions.
[[maybe_unused]] uint8_t* storage_of(block_t* block) { return reinterpret_cast<block_sys*>(block)->storage; }

// TS packets are allocated and released by the thousand a second on the
// multiplexing thread: small blocks come from a per-thread cache.
constexpr size_t pooled_size = 188;
// Most blocks one thread's cache holds; a release beyond it frees the block.
constexpr size_t pool_limit = 4096;

// Destroyed at thread exit, freeing every block still cached.
struct block_pool {
  std::vector<block_t*> free;
  ~block_pool() {
    for (block_t* b : free) ::free(b);
  }
};

block_pool& pool() {
  thread_local block_pool cache;
  return cache;
}

// The block joins the releasing thread's cache, which need not be the allocating thread's.
void block_pool_Release(block_t* block) {
  block_pool& cache = pool();
  if (cache.free.size() >= pool_limit) {
    free(block);
    return;
  }
  cache.free.push_back(block);
}

block_t* block_new(size_t size);

}  // namespace

block_t* block_Alloc(size_t size) {
  // Every pooled block has storage for 188 bytes plus padding, so a 10-byte request gets the same
  // 284-byte storage with i_buffer 10.
  if (size <= pooled_size) {
    block_pool& cache = pool();
    block_t* block = nullptr;
    if (!cache.free.empty()) {
      block = cache.free.back();
      cache.free.pop_back();
      // Storage is found from the allocation layout before the header is reset, since the reset
      // also clears p_start along with the old p_next, flags and times.
      uint8_t* storage = reinterpret_cast<block_sys*>(block)->storage;
      *block = block_t{};
      block->p_start = storage;
      block->i_size = pooled_size + 3 * block_padding;
    } else {
      // A fresh block gets the pool release set below, so it joins the cache when released.
      block = block_new(pooled_size);
      if (!block) return nullptr;
    }
    block->p_buffer = block->p_start + block_padding;
    block->i_buffer = size;
    block->pf_release = &block_pool_Release;
    return block;
  }
  return block_new(size);
}

namespace {

block_t* block_new(size_t size) {
  // Rejects sizes for which padding, header and rounding would overflow size_t.
  if (size > SIZE_MAX - block_overhead - block_alignment) return nullptr;
  const size_t storage = size + 3 * block_padding;  // the data at +32, 64 spare after it
  size_t bytes = offsetof(block_sys, storage) + storage;
  // Rounded up to a multiple of 32, the size aligned_alloc expects for this alignment.
  bytes = (bytes + block_alignment - 1) / block_alignment * block_alignment;
  void* memory = aligned_alloc(block_alignment, bytes);
  if (!memory) return nullptr;
  auto* sys = static_cast<block_sys*>(memory);
  block_t* block = new (&sys->self) block_t;
  block->p_start = sys->storage;
  block->i_size = storage;
  block->p_buffer = sys->storage + block_padding;
  block->i_buffer = size;
  block->pf_release = &block_generic_Release;
  return block;
}

}  // namespace

void block_Init(block_t* block, void* buffer, size_t size) {
  *block = block_t{};
  block->p_start = block->p_buffer = static_cast<uint8_t*>(buffer);
  block->i_size = block->i_buffer = size;
  block->pf_release = &block_no_release;
}

// Also rejects block_Init's blocks, so those cannot go through block_Realloc in builds with
// assertions; the casts keep the locals from unused warnings without them.
void block_Check(const block_t* block) {
  const uint8_t* start = block->p_start;
  const uint8_t* end = block->p_start + block->i_size;
  const uint8_t* bufstart = block->p_buffer;
  const uint8_t* bufend = block->p_buffer + block->i_buffer;
  assert(start <= end);
  assert(bufstart <= bufend);
  assert(bufstart >= start);
  assert(bufend <= end);
  assert(block->pf_release != &block_no_release);
  (void)start, (void)end, (void)bufstart, (void)bufend;
}

// Depends on the block being the start of its allocation; pooled blocks never arrive here, as
// their release is block_pool_Release.
void block_generic_Release(block_t* block) {
  assert(block->p_start == storage_of(block));
  free(block);
}

// A null block is ignored.
void block_Release(block_t* block) {
  if (!block) return;
  block->pf_release(block);
}

// p_next is read before each release, since the release may free or recycle the block.
void block_ChainRelease(block_t* chain) {
  while (chain) {
    block_t* next = chain->p_next;
    block_Release(chain);
    chain = next;
  }
}

// Walks the whole chain on each call; tail may itself be a chain.
void block_ChainAppend(block_t** head, block_t* tail) {
  while (*head) head = &(*head)->p_next;
  *head = tail;
}

size_t block_ChainCount(const block_t* chain) {
  size_t n = 0;
  for (; chain; chain = chain->p_next) ++n;
  return n;
}

// Only data, flags and times are copied; the copy has no p_next.
block_t* block_Duplicate(const block_t* block) {
  block_t* copy = block_Alloc(block->i_buffer);
  if (!copy) return nullptr;
  if (block->i_buffer) memcpy(copy->p_buffer, block->p_buffer, block->i_buffer);
  copy->i_flags = block->i_flags;
  copy->i_pts = block->i_pts;
  copy->i_dts = block->i_dts;
  copy->i_length = block->i_length;
  return copy;
}

// Example: a new 100-byte block has 196 bytes of storage with its data at offset 32; front 4 and
// body 100 fit because 32 - 4 + 104 = 132 <= 196, waste 92, so only p_buffer moves back and
// i_buffer becomes 104.
block_t* block_Realloc(block_t* block, ptrdiff_t front, size_t body) {
  block_Check(block);
  // A negative front drops bytes from the start first; dropping all of them releases the block.
  if (front < 0) {
    size_t cut = static_cast<size_t>(-front);
    if (cut >= block->i_buffer) {
      block_Release(block);
      return nullptr;
    }
    block->p_buffer += cut;
    block->i_buffer -= cut;
    front = 0;
  }
  const size_t added = static_cast<size_t>(front);
  if (body == 0 && added == 0) {
    block_Release(block);
    return nullptr;
  }
  if (added > SIZE_MAX - body) {
    block_Release(block);
    return nullptr;
  }
  const size_t total = added + body;
  const size_t room_before = static_cast<size_t>(block->p_buffer - block->p_start);
  const size_t storage_end = block->i_size;
  // added <= room_before is tested first so the subtraction cannot wrap; the result must end
  // inside the storage.
  const bool fits = added <= room_before && room_before - added + total <= storage_end;
  // Above 2048 unused bytes the data moves to a smaller block rather than staying put.
  const size_t waste = fits ? storage_end - total : 0;
  if (fits && waste <= realloc_waste_limit) {
    block->p_buffer -= added;
    block->i_buffer = total;
    return block;
  }
  block_t* copy = block_Alloc(total);
  if (!copy) {
    block_Release(block);
    return nullptr;
  }
  // Copies at most body bytes after the added room; the front bytes and any extension past the old
  // data are left for the caller to fill.
  size_t kept = block->i_buffer < body ? block->i_buffer : body;
  if (kept) memcpy(copy->p_buffer + added, block->p_buffer, kept);
  copy->i_flags = block->i_flags;
  copy->i_pts = block->i_pts;
  copy->i_dts = block->i_dts;
  copy->i_length = block->i_length;
  block_Release(block);
  return copy;
}

// Each link is cut from the incoming chain and stored at last_, which always points at the p_next
// slot the next block goes into.
size_t block_fifo::put(block_t* chain) {
  size_t added = 0;
  while (chain) {
    block_t* next = chain->p_next;
    chain->p_next = nullptr;
    *last_ = chain;
    last_ = &chain->p_next;
    ++depth_;
    bytes_ += chain->i_buffer;
    added += chain->i_buffer;
    chain = next;
  }
  return added;
}

block_t* block_fifo::get() {
  block_t* block = first_;
  if (!block) return nullptr;
  first_ = block->p_next;
  // Resetting last_ when the queue empties keeps it from pointing into the block handed out.
  if (!first_) last_ = &first_;
  block->p_next = nullptr;
  --depth_;
  bytes_ -= block->i_buffer;
  return block;
}

// Releases every queued block and returns the FIFO to its newly built state.
void block_fifo::empty() {
  block_ChainRelease(first_);
  first_ = nullptr;
  last_ = &first_;
  depth_ = 0;
  bytes_ = 0;
}
