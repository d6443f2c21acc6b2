/*
 * Maps physical addresses through /dev/mem with one process-wide table of page-aligned mappings
 * guarded by a single mutex. A request lying fully inside an existing mapping reuses it and counts
 * one more use. Otherwise the device is opened once, kept open until the table is destroyed, and a
 * fresh range is mapped. Unmapping finds the mapping that holds the pointer, drops one use and
 * removes it at zero.
 */
#include "device/memmap.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <new>

namespace {

constexpr uint64_t page_size = 4096;
const char* const mem_device = "/dev/mem";

struct mapping {
  uint32_t base;  // page-aligned physical address
  uint8_t* virt;
  uint64_t length;
  unsigned uses;
};

class mapping_table {
 public:
  ~mapping_table() {
    if (fd_ >= 0) ::close(fd_);
  }

  void* map(uint32_t address, uint32_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    if (void* shared = share_existing(address, size)) return shared;
    if (!open_device()) return nullptr;
    return map_new(address, size);
  }

  int unmap(void* pointer) {
    std::lock_guard<std::mutex> hold(lock_);
    auto target = reinterpret_cast<uintptr_t>(pointer);
    for (auto node = nodes_.begin(); node != nodes_.end(); ++node) {
      auto start = reinterpret_cast<uintptr_t>(node->virt);
      // Any pointer inside the mapping matches, not only the one map returned.
      if (target < start || target - start >= node->length) continue;
      if (--node->uses == 0) remove(node);
      return 0;
    }
    puts("memunmap(): address have not been mmaped!");
    return -1;
  }

 private:
  void* share_existing(uint32_t address, uint32_t size) {
    for (auto& node : nodes_) {
      // Widened to 64 bits so base plus length cannot wrap near the top of the 32-bit space; the
      // first mapping that covers the whole range is shared.
      if (node.base <= address && uint64_t{node.base} + node.length >= uint64_t{address} + size) {
        ++node.uses;
        return node.virt + (address - node.base);
      }
    }
    return nullptr;
  }

  bool open_device() {
    if (fd_ >= 0) return true;
    fd_ = platform::open_path(mem_device, O_RDWR | O_SYNC);  // close-on-exec
    if (fd_ < 0) printf("memmap():open %s error!\n", mem_device);
    return fd_ >= 0;
  }

  void* map_new(uint32_t address, uint32_t size) {
    uint32_t offset = address & ~static_cast<uint32_t>(page_size - 1);
    uint64_t in_page = address % page_size;
    // Rounds the bytes past the page start down to whole pages and adds one page: with in_page 8,
    // size 4 gives 4096 and size 4096 gives 8192.
    uint64_t length = ((size + in_page - 1) & ~(page_size - 1)) + page_size;
    void* virt = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (virt == MAP_FAILED) {
      printf("memmap():mmap @ 0x%x error!\n", offset);
      return nullptr;
    }
    // If the node cannot be stored, the fresh mapping is unmapped so no untracked mapping stays
    // behind.
    try {
      nodes_.push_back({offset, static_cast<uint8_t*>(virt), length, 1});
    } catch (const std::bad_alloc&) {
      puts("memmap():malloc new node failed!");
      munmap(virt, length);
      return nullptr;
    }
    return static_cast<uint8_t*>(virt) + in_page;
  }

  void remove(std::list<mapping>::iterator node) {
    puts("memunmap(): map node will be remove!");
    if (munmap(node->virt, node->length) != 0) puts("memunmap(): munmap failed!");
    nodes_.erase(node);
  }

  std::mutex lock_;
  std::list<mapping> nodes_;
  int fd_ = -1;  // kept open once it is
};

mapping_table& table() {
  static mapping_table instance;
  return instance;
}

}  // namespace

void* memmap(uint32_t address, uint32_t size) {
  if (size == 0) {
    puts("memmap():size can't be zero!");
    return nullptr;
  }
  return table().map(address, size);
}

int memunmap(void* pointer) { return table().unmap(pointer); }
