/*
 * Keeps each session's progress value in a map guarded by one mutex. Each new session gets a
 * rising creation number, and once progress_sessions_kept (64) sessions are held, the one with the
 * smallest number is dropped before the new one is added. Updating a known session keeps its
 * number.
 */
#include "web/progress_registry.h"

#include <map>
#include <mutex>

namespace {

struct progress_entry {
  int32_t value = 0;
  uint64_t created = 0;
};

std::mutex g_lock;
std::map<std::string, progress_entry> g_sessions;
uint64_t g_created = 0;

void forget_oldest() {
  auto oldest = g_sessions.begin();
  for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it)
    if (it->second.created < oldest->second.created) oldest = it;
  g_sessions.erase(oldest);
}

}  // namespace

void set_progress(const std::string& session, int32_t value) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto found = g_sessions.find(session);
  if (found != g_sessions.end()) {
    found->second.value = value;
    return;
  }
  if (g_sessions.size() >= progress_sessions_kept) forget_oldest();
  g_sessions.emplace(session, progress_entry{value, ++g_created});
}

int32_t get_progress(const std::string& session) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto found = g_sessions.find(session);
  return found == g_sessions.end() ? 0 : found->second.value;
}
