// The worker pool: a pool of at most one thread.
#pragma once

// A pool of at most one thread: scheduled functions run one at a time, in the
// order scheduled. The pool lives until the program ends; at exit the
// run-time is shut down (RuntimeBeginShutdown) and the worker is joined.
typedef int (*ThreadFunctionPtr)(void *functionData);
int CmtNewThreadPool(int maxThreads, int *poolHandle);  // < 0 on failure
int CmtScheduleThreadPoolFunction(int poolHandle, ThreadFunctionPtr function, void *functionData,
                                  int *functionId);
// Waits until every function scheduled so far has ended (tests, console).
int CmtWaitForThreadPoolIdle(int poolHandle);
int CmtDiscardThreadPool(int poolHandle);
