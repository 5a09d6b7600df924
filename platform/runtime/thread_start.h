// How the run-time starts its threads (the worker, the quit-signal watcher),
// swappable so that tests can make a start fail as pthread_create does when
// the system has no thread to give.
//
// The entry starts as the real start (std::thread); set it to a function of
// the same shape, and ResetThreadStart() puts it back. A start that fails
// throws std::system_error, as std::thread does.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

using ThreadStartFn = std::thread (*)(std::function<void()> body);

std::atomic<ThreadStartFn> &ThreadStart();
void ResetThreadStart();

// Starts `body` on a new thread through the entry above.
std::thread StartRuntimeThread(std::function<void()> body);
