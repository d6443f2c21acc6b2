#include "manager.h"

#include "library_log.h"

manager::manager() { sip_.set_sip_handler(this); }

// The event thread calls into the room: it ends before the room goes.
manager::~manager() { sip_.shutdown(); }

void manager::on_call(sip_session& call) { room_.session_join(call); }

void manager::on_callclose(sip_session& call) { room_.session_out(call); }

int manager::on_message(const char*, const char*) { return 0; }

int manager::logon(const char* proxy_ip, const char* proxy_port, const char* idproxy, const char* id,
                   const char* pwd) {
  // The password is never logged.
  log_info("logon proxy_ip:%s proxy_port:%s idproxy:%s id:%s pwd:%s", proxy_ip ? proxy_ip : "(null)",
           proxy_port ? proxy_port : "(null)", idproxy ? idproxy : "(null)", id ? id : "(null)",
           pwd && *pwd ? "***" : "");
  return sip_.logon(proxy_ip, proxy_port, idproxy, id, pwd);
}

int manager::logout() {
  log_info("logout");
  return sip_.logout();
}
