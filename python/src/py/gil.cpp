#include "py/gil.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace tarnwick::py {

void park_thread_for_good() {
  for (;;) ::pause();
}

void take_lock_back(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter is shutting down and ends this thread from inside the
    // call (pthread_exit) instead of giving it the lock: a daemon thread
    // whose native work finished after shutdown began. Letting that
    // unwinding run on would meet the frames above, which own Python objects
    // and end in the entry point's error mapping, and would run the thread's
    // exit handlers (the worker pool's per-thread state among them) while the
    // process tears itself down. The thread parks here instead, holding
    // nothing, until the process exits; newer interpreters park such threads
    // the same way themselves.
    park_thread_for_good();
  }
}

}  // namespace tarnwick::py
