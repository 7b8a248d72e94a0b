// What a blocking system call does when a signal interrupts it. Pure C++: the file readers of the
// cores call `stop_after_interrupt`, and the binding layer installs the hook that lets Python's
// signal handlers decide (Ctrl-C raises KeyboardInterrupt), so a read from a FIFO without a writer
// or a stalled network file can be interrupted.
#pragma once

namespace korvex {

// Returns true when the interrupted call should give up (it then fails with EINTR), false to
// retry it. Called on the thread of the interrupted call; must preserve errno.
using InterruptHook = bool (*)();

// Installs the hook (nullptr: always retry, the default).
void set_interrupt_hook(InterruptHook hook);

// Asks the installed hook after a system call failed with EINTR. errno is left as it was.
bool stop_after_interrupt();

}  // namespace korvex
