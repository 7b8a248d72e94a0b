#include "interrupt.hpp"

#include <atomic>
#include <cerrno>

namespace korvex {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook); }

bool stop_after_interrupt() {
  const InterruptHook hook = g_hook.load();
  if (hook == nullptr) return false;
  const int saved = errno;
  const bool stop = hook();
  errno = saved;
  return stop;
}

}  // namespace korvex
