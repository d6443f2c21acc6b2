/*
 * Implements the allocation hook behind the buffer library, the resizing of a growable block, and
 * the locked record queue. reserve gets new blocks through allocate, which uses the function set
 * by set_allocate_function, or malloc when none is set. buffer_queue passes shared records between
 * threads, and each call takes the queue's lock on its own.
 */
#include "core/kord_buffer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kord {
namespace {

std::atomic<allocate_function> g_allocate{nullptr};

}  // namespace

void set_allocate_function(allocate_function function) { g_allocate = function; }

void* allocate(size_t size) {
  // Reads the atomic once, so a concurrent set cannot change the function between the test and the
  // call.
  allocate_function function = g_allocate;
  return function ? function(size) : std::malloc(size);
}

buffer::~buffer() { std::free(data); }

bool buffer::reserve(uint32_t wanted) {
  // A request within capacity only moves size and keeps the block; with capacity 100, reserve(40)
  // sets size 40 without reallocating.
  if (wanted <= capacity) {
    size = wanted;
    return true;
  }
  auto* block = static_cast<uint8_t*>(allocate(wanted));
  if (!block) {
    puts("buffer::reserve malloc return 0");
    return false;
  }
  if (data) {
    // Copies the smaller of the old size and wanted; since wanted exceeds capacity here, that is
    // the old size.
    std::memcpy(block, data, size < wanted ? size : wanted);
    std::free(data);
  }
  data = block;
  capacity = wanted;
  size = wanted;
  return true;
}

shared_buffer::shared_buffer() : buffer(std::make_shared<kord::buffer>()) {}

}  // namespace kord

void buffer_queue::push(const kord::shared_buffer& record) {
  std::lock_guard<std::mutex> hold(lock_);
  records_.push_back(record);
}

bool buffer_queue::pop(kord::shared_buffer& record) {
  std::lock_guard<std::mutex> hold(lock_);
  if (records_.empty()) {
    // An empty queue still resets the caller's record, so stale data is never left in it.
    record = kord::shared_buffer();
    return false;
  }
  record = std::move(records_.front());
  records_.pop_front();
  return true;
}

std::pair<bool, kord::shared_buffer> buffer_queue::pop() {
  std::pair<bool, kord::shared_buffer> result;
  result.first = pop(result.second);
  return result;
}

void buffer_queue::clear() {
  // Swaps the records out under the lock and drops them after unlocking, so the blocks are
  // released outside the lock.
  std::list<kord::shared_buffer> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    dropped.swap(records_);
  }
}

bool buffer_queue::empty() const {
  std::lock_guard<std::mutex> hold(lock_);
  return records_.empty();
}

size_t buffer_queue::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return records_.size();
}
