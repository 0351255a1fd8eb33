// The fixed pool of worker threads on which blocking native commands run, shared by
// every run of the process. Workers are never joined: a command that hangs must not
// keep the process from ending, so the threads are detached and die with the process.
// submit() is thread-safe.
#pragma once

#include <functional>

namespace qv::script {

inline constexpr int kWorkerThreads = 16;

// Queues work for the next free worker. Work must catch its own exceptions.
void submit_blocking(std::function<void()> work);

}  // namespace qv::script
