// The process-wide map from handles to their managers.
#pragma once

#include "manager.h"
#include "sync_map.h"

#include <memory>

using manager_registry = sync_map<int, std::shared_ptr<manager>>;

extern manager_registry g_manager_sps;
