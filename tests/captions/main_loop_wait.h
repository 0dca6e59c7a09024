// Runs the default GLib main context until a condition holds, with a deadline: the tests' way of
// waiting for what the window's captioning does from its main loop (never a fixed sleep).
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>

namespace quorvel::captions::testing {

// False when the deadline came first.
inline bool runUntil(const std::function<bool()>& done, int64_t waitMs = 10000) {
  const int64_t until = g_get_monotonic_time() / 1000 + waitMs;
  while (!done()) {
    if (g_get_monotonic_time() / 1000 >= until) return false;
    // Wakes at least every 50 ms to look at the clock; the sources under test wake it sooner.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr,
                          nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

// Keeps the main loop turning for a while, for checking that something does not happen.
inline void runFor(int64_t ms) {
  const int64_t until = g_get_monotonic_time() / 1000 + ms;
  runUntil([&] { return g_get_monotonic_time() / 1000 >= until; }, ms + 1000);
}

}  // namespace quorvel::captions::testing
