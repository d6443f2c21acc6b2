/*
 * Keeps one process-wide copy of the feeds; set_web_feeds overwrites it whole.
 */
#include "delivery/web_feeds.h"

namespace {
web_feeds g_feeds;
}

void set_web_feeds(const web_feeds& feeds) { g_feeds = feeds; }

const web_feeds& installed_web_feeds() { return g_feeds; }
