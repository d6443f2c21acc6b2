// The library's exported functions. Each looks the handle up, copies its
// manager's pointer out of the registry and works through the copy, so a
// concurrent delete never destroys a manager in use.
#include "vsipreg.h"

#include "gb_texts.h"
#include "handle_registry.h"

#include <atomic>
#include <cstdio>

manager_registry g_manager_sps;

extern "C" {
const char* GB28181_Keepalive = gb_text::keepalive_template;
const char* GB28181_Catalog = gb_text::catalog_template;
const char* sipc_user_agent = gb_text::user_agent;
}

namespace {

std::atomic<int> next_handle {1};

std::shared_ptr<manager> find(int handle) {
  std::shared_ptr<manager> found;
  g_manager_sps.find(handle, found);
  return found;
}

}  // namespace

extern "C" {

int GB28181_new(void) {
  auto created = std::make_shared<manager>();
  if (!created->ready()) return -1;
  int handle = next_handle++;
  g_manager_sps.insert(handle, created);
  return handle;
}

int GB28181_start(int handle, const char* proxy_ip, const char* proxy_port, const char* idproxy, const char* id,
                  const char* pwd) {
  auto found = find(handle);
  return found ? found->logon(proxy_ip, proxy_port, idproxy, id, pwd) : -1;
}

int GB28181_registertime(int handle, int seconds) {
  auto found = find(handle);
  return found ? found->registertime(seconds) : -1;
}

int GB28181_heartbeattime(int handle, int seconds) {
  auto found = find(handle);
  return found ? found->heartbeattime(seconds) : -1;
}

int GB28181_pushvideo(int handle, const unsigned char* data, int length, unsigned int pts, unsigned int unused) {
  auto found = find(handle);
  if (!found || !data || length <= 0) return -1;
  return found->pushvideo(data, length, pts, unused);
}

int GB28181_pushaudio(int handle, const unsigned char* data, int length, unsigned int pts, unsigned int unused) {
  auto found = find(handle);
  if (!found || !data || length <= 0) return -1;
  return found->pushaudio(data, length, pts, unused);
}

int GB28181_stop(int handle) {
  auto found = find(handle);
  return found ? found->logout() : -1;
}

int GB28181_delete(int handle) {
  std::shared_ptr<manager> gone;
  return g_manager_sps.find_erase(handle, gone);  // the manager goes with the last copy, outside the lock
}

int GB28181_getstate(int handle) {
  auto found = find(handle);
  return found ? found->getstate() : -1;
}

int GB28181_version(char* buffer) {
  if (!buffer) return -1;
  snprintf(buffer, 6, "v:%s", "1.0");
  return 0;
}

}  // extern "C"
