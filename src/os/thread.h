#pragma once
// Threads where std::thread says too little: a stack size of the caller's choosing, and a name
// the system's tools show.
#include <cstddef>
#include <functional>

namespace tarvel::os {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end; false when
// no such thread can be made. `body` must not throw.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Names the calling thread for debuggers and the process listings (Linux: /proc, 15 bytes).
void name_this_thread(const char* name);

}  // namespace tarvel::os
