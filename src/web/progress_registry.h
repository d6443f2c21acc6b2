// Progress of the upload sessions, by the text of their "id" parameter:
// 0..49 while the body arrives, 50..99 while it is stored and installed, 100
// when done, -1 on failure. Only the newest sessions are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t progress_sessions_kept = 64;

void set_progress(const std::string& session, int32_t value);
// 0 for a session never seen (or long forgotten).
int32_t get_progress(const std::string& session);
