// SYS and VB of the stand-in: the init state, the bind table and the video
// buffer pools. Pools are only configured up front; a block's memory is
// allocated when it is first handed out, so ~650 MB of configuration costs
// nothing. A block's physical address is its virtual address.
#include "platform/media_sdk/sdk_state.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace sdk_sim {
namespace {

// One block of a pool. Its memory is allocated on first hand-out and kept across releases, so a
// block handed out again has the same address. held marks a block currently given to a caller.
struct vb_block {
  std::unique_ptr<uint8_t[]> memory;
  bool held = false;
};

// block_size is the byte size of every block in the pool. The vector's length is the configured
// block count, which HI_MPI_VB_SetConf caps at 0xFFFF so that a block index fits the low 16 bits
// of a handle.
struct vb_pool {
  uint32_t block_size = 0;
  std::vector<vb_block> blocks;
};

// One binding: src feeds dest. HI_MPI_SYS_Bind keeps at most one entry per dest.
struct bind_entry {
  mpp_chn src;
  mpp_chn dest;
};

// g_mutex guards every global below except g_sys_ready. That one is atomic so sys_ready can read
// it without the lock.
std::mutex g_mutex;
std::atomic<bool> g_sys_ready{false};
// g_vb_configured is set by HI_MPI_VB_SetConf and stays set through HI_MPI_VB_Exit. g_vb_ready
// holds from HI_MPI_VB_Init to HI_MPI_VB_Exit, and HI_MPI_SYS_Init and HI_MPI_VB_GetBlock require
// it.
bool g_vb_ready = false;
bool g_vb_configured = false;
// Changed only before the system is initialised; sys_vb_reset restores 16.
uint32_t g_align = 16;
std::vector<vb_pool> g_pools;
std::vector<bind_entry> g_binds;

// Channels match only when module, device and channel all match.
bool same(const mpp_chn& a, const mpp_chn& b) {
  return a.mod_id == b.mod_id && a.dev_id == b.dev_id && a.chn_id == b.chn_id;
}

// Puts the pool index plus one in the high bits and the block index in the low 16 bits, so no
// valid handle has a zero high half. Pool 0, block 3 gives 0x10003.
uint32_t make_handle(size_t pool, size_t index) { return uint32_t((pool + 1) << 16 | index); }

// Reverses make_handle: 0x10003 gives pool 0, block 3. Returns nullptr for an out-of-range pool or
// index and for a block not currently held, so a released handle no longer resolves. The caller
// holds g_mutex.
vb_block* find_block(uint32_t handle, size_t* pool_out = nullptr) {
  size_t pool = (handle >> 16) - 1;
  size_t index = handle & 0xFFFF;
  // A handle with a zero high half is rejected here, before the pool index computed from it is
  // used.
  if (handle == vb_invalid_handle || (handle >> 16) == 0 || pool >= g_pools.size()) return nullptr;
  if (index >= g_pools[pool].blocks.size() || !g_pools[pool].blocks[index].held) return nullptr;
  if (pool_out) *pool_out = pool;
  return &g_pools[pool].blocks[index];
}

// The smallest pool that fits when any pool will do.
size_t pick_pool(uint64_t size) {
  // Only pools with at least one free block qualify. With pools of 1000, 4000 and 2000 bytes and a
  // 1500-byte request, pool 2 wins if it has a free block, else pool 1. When nothing qualifies it
  // returns g_pools.size(), which HI_MPI_VB_GetBlock rejects.
  size_t best = g_pools.size();
  for (size_t p = 0; p < g_pools.size(); ++p) {
    if (g_pools[p].block_size < size) continue;
    bool free_block = false;
    for (const auto& b : g_pools[p].blocks) free_block = free_block || !b.held;
    if (free_block && (best == g_pools.size() || g_pools[p].block_size < g_pools[best].block_size)) best = p;
  }
  return best;
}

// Hands out the first free block, allocating its zeroed memory on first use. A failed allocation
// returns vb_invalid_handle and leaves the block free. A full pool also returns vb_invalid_handle.
// The caller holds g_mutex.
uint32_t take_block(size_t pool) {
  auto& blocks = g_pools[pool].blocks;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].held) continue;
    if (!blocks[i].memory) blocks[i].memory.reset(new (std::nothrow) uint8_t[g_pools[pool].block_size]());
    if (!blocks[i].memory) return vb_invalid_handle;
    blocks[i].held = true;
    return make_handle(pool, i);
  }
  return vb_invalid_handle;
}

}  // namespace

// The acquire load pairs with the release store in HI_MPI_SYS_Init.
bool sys_ready() { return g_sys_ready.load(std::memory_order_acquire); }

// Finds the source bound to dest, or returns false when dest has no binding. The other modules use
// it to walk the bind chain.
bool bind_source(const mpp_chn& dest, mpp_chn& src) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& b : g_binds) {
    if (same(b.dest, dest)) {
      src = b.src;
      return true;
    }
  }
  return false;
}

// Maps an address from HI_MPI_VB_Handle2PhysAddr back to memory by scanning the held blocks. The
// whole range must lie in one block: for a 1000-byte block at S, phys S+100 with size 900
// succeeds, while size 901 returns nullptr.
uint8_t* vb_address(uint64_t phys, uint64_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& pool : g_pools) {
    for (auto& b : pool.blocks) {
      if (!b.held || !b.memory) continue;
      uint64_t start = reinterpret_cast<uintptr_t>(b.memory.get());
      if (phys >= start && phys + size <= start + pool.block_size) return b.memory.get() + (phys - start);
    }
  }
  return nullptr;
}

// Clears all SYS and VB state; ready is dropped before the lock is taken. Block memory goes with
// the pools.
void sys_vb_reset() {
  g_sys_ready.store(false);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_binds.clear();
  g_pools.clear();
  g_vb_ready = false;
  g_vb_configured = false;
  g_align = 16;
}

}  // namespace sdk_sim

using namespace sdk_sim;

// Accepted only before HI_MPI_SYS_Init.
int32_t HI_MPI_SYS_SetConf(const mpp_sys_conf* conf) {
  if (auto code = enter(__func__, sdk_mod_sys, false)) return *code;
  if (!conf) return sdk_error(sdk_mod_sys, sdk_err_null_ptr);
  if (conf->align_width != 16 && conf->align_width != 32 && conf->align_width != 64)
    return sdk_error(sdk_mod_sys, sdk_err_illegal_param);
  if (sys_ready()) return sdk_error(sdk_mod_sys, sdk_err_not_perm);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_align = conf->align_width;
  return HI_SUCCESS;
}

// Needs the VB pools first: the order is HI_MPI_VB_SetConf, HI_MPI_VB_Init, then this.
int32_t HI_MPI_SYS_Init() {
  if (auto code = enter(__func__, sdk_mod_sys, false)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_vb_ready) return sdk_error(sdk_mod_sys, sdk_err_not_perm);
  g_sys_ready.store(true, std::memory_order_release);
  return HI_SUCCESS;
}

int32_t HI_MPI_SYS_Exit() {
  if (auto code = enter(__func__, sdk_mod_sys, false)) return *code;
  // Like the chip's driver, leaving the system releases every channel; the
  // modules are reset without holding this module's lock (their workers read
  // the bind table while they stop).
  g_sys_ready.store(false, std::memory_order_release);
  venc_reset();
  audio_reset();
  rgn_reset();
  vpss_reset();
  vi_reset(false);
  // The bind table is cleared only after every module is stopped.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_binds.clear();
  return HI_SUCCESS;
}

// Only the channel pointer is checked; the setting is not kept.
int32_t HI_MPI_SYS_SetMemConf(const mpp_chn* chn, const char* mmz_name) {
  (void)mmz_name;
  if (auto code = enter(__func__, sdk_mod_sys)) return *code;
  if (!chn) return sdk_error(sdk_mod_sys, sdk_err_null_ptr);
  return HI_SUCCESS;
}

// Binding the same pair again succeeds. Binding a second source to an already bound dest returns
// the exist error.
int32_t HI_MPI_SYS_Bind(const mpp_chn* src, const mpp_chn* dest) {
  if (auto code = enter(__func__, sdk_mod_sys)) return *code;
  if (!src || !dest) return sdk_error(sdk_mod_sys, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& b : g_binds) {
    if (same(b.dest, *dest)) return same(b.src, *src) ? HI_SUCCESS : sdk_error(sdk_mod_sys, sdk_err_exist);
  }
  g_binds.push_back({*src, *dest});
  return HI_SUCCESS;
}

// Needs the exact pair; an unknown pair gives unexist.
int32_t HI_MPI_SYS_UnBind(const mpp_chn* src, const mpp_chn* dest) {
  if (auto code = enter(__func__, sdk_mod_sys)) return *code;
  if (!src || !dest) return sdk_error(sdk_mod_sys, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_binds.begin(); it != g_binds.end(); ++it) {
    if (same(it->src, *src) && same(it->dest, *dest)) {
      g_binds.erase(it);
      return HI_SUCCESS;
    }
  }
  return sdk_error(sdk_mod_sys, sdk_err_unexist);
}

// Since physical and virtual addresses coincide, this returns a pointer into a held block. It
// returns nullptr when the range lies outside every held block.
void* HI_MPI_SYS_Mmap(uint64_t phys_addr, uint32_t size) {
  if (enter(__func__, sdk_mod_sys, false)) return nullptr;
  return vb_address(phys_addr, size);
}

// Nothing is unmapped; only a null address is refused.
int32_t HI_MPI_SYS_Munmap(void* virt_addr, uint32_t size) {
  (void)size;
  if (auto code = enter(__func__, sdk_mod_sys, false)) return *code;
  return virt_addr ? HI_SUCCESS : sdk_error(sdk_mod_sys, sdk_err_null_ptr);
}

// Refused once HI_MPI_VB_Init has run; max_pool_count is only range-checked. Entries with zero
// size or count are skipped, so a pool's id is its rank among the non-empty entries: entries sized
// 0, 1000 and 2000 give pool ids 0 and 1.
int32_t HI_MPI_VB_SetConf(const vb_conf* conf) {
  if (auto code = enter(__func__, sdk_mod_vb, false)) return *code;
  if (!conf) return sdk_error(sdk_mod_vb, sdk_err_null_ptr);
  if (conf->max_pool_count == 0 || conf->max_pool_count > 256) return sdk_error(sdk_mod_vb, sdk_err_illegal_param);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_vb_ready) return sdk_error(sdk_mod_vb, sdk_err_not_perm);
  g_pools.clear();
  for (const auto& p : conf->common_pool) {
    if (p.block_size == 0 || p.block_count == 0) continue;
    // A block index must fit the 16 bits that make_handle gives it.
    if (p.block_count > 0xFFFF) return sdk_error(sdk_mod_vb, sdk_err_illegal_param);
    vb_pool pool;
    pool.block_size = p.block_size;
    pool.blocks.resize(p.block_count);
    g_pools.push_back(std::move(pool));
  }
  g_vb_configured = true;
  return HI_SUCCESS;
}

// Needs a prior HI_MPI_VB_SetConf. The configuration survives HI_MPI_VB_Exit, so this can run
// again after an exit without reconfiguring.
int32_t HI_MPI_VB_Init() {
  if (auto code = enter(__func__, sdk_mod_vb, false)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_vb_configured) return sdk_error(sdk_mod_vb, sdk_err_not_config);
  g_vb_ready = true;
  return HI_SUCCESS;
}

// Refused while the system is initialised, so HI_MPI_SYS_Exit must come first. Every block's
// memory is freed and the block marked free, but the pool layout stays.
int32_t HI_MPI_VB_Exit() {
  if (auto code = enter(__func__, sdk_mod_vb, false)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sys_ready.load()) return sdk_error(sdk_mod_vb, sdk_err_busy);
  for (auto& pool : g_pools) {
    for (auto& b : pool.blocks) b = vb_block{};
  }
  g_vb_ready = false;
  return HI_SUCCESS;
}

// Only checks that the id lies in 0..63.
int32_t HI_MPI_VB_ExitModCommPool(int32_t vb_uid) {
  if (auto code = enter(__func__, sdk_mod_vb, false)) return *code;
  return vb_uid >= 0 && vb_uid < 64 ? HI_SUCCESS : sdk_error(sdk_mod_vb, sdk_err_illegal_param);
}

int32_t HI_MPI_VB_DestroyPool(uint32_t pool) {
  if (auto code = enter(__func__, sdk_mod_vb, false)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Only common pools exist here, and those go with HI_MPI_VB_Exit.
  return pool < g_pools.size() ? sdk_error(sdk_mod_vb, sdk_err_not_perm) : sdk_error(sdk_mod_vb, sdk_err_unexist);
}

// vb_invalid_pool asks for the smallest fitting pool with a free block. An explicit pool must have
// blocks of at least size bytes. Every failure returns vb_invalid_handle, including size 0 and VB
// not initialised.
uint32_t HI_MPI_VB_GetBlock(uint32_t pool, uint64_t size, const char* mmz_name) {
  (void)mmz_name;
  if (enter(__func__, sdk_mod_vb, false)) return vb_invalid_handle;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_vb_ready || size == 0) return vb_invalid_handle;
  size_t chosen = pool == vb_invalid_pool ? pick_pool(size) : pool;
  if (chosen >= g_pools.size() || g_pools[chosen].block_size < size) return vb_invalid_handle;
  return take_block(chosen);
}

// The block returns to its pool with its memory kept. A second release fails, because find_block
// requires a held block.
int32_t HI_MPI_VB_ReleaseBlock(uint32_t block) {
  if (auto code = enter(__func__, sdk_mod_vb, false)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  vb_block* b = find_block(block);
  if (!b) return sdk_error(sdk_mod_vb, sdk_err_illegal_param);
  b->held = false;
  return HI_SUCCESS;
}

// The block's virtual address doubles as its physical address. Unknown or free handles give 0.
uint64_t HI_MPI_VB_Handle2PhysAddr(uint32_t block) {
  if (enter(__func__, sdk_mod_vb, false)) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  vb_block* b = find_block(block);
  return b ? reinterpret_cast<uintptr_t>(b->memory.get()) : 0;
}

// Unknown or free handles give vb_invalid_pool.
uint32_t HI_MPI_VB_Handle2PoolId(uint32_t block) {
  if (enter(__func__, sdk_mod_vb, false)) return vb_invalid_pool;
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t pool = 0;
  return find_block(block, &pool) ? uint32_t(pool) : vb_invalid_pool;
}
