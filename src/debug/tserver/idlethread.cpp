// The idle thread's switches.  The thread itself is not started yet: the dispatcher's
// own idle calls serve the idle callback meanwhile.
#include "debug/tserver/fasttracer.h"

void start_idle_thread() {}
void stop_idle_thread() {}
void idle_thread_fork_ok() {}
