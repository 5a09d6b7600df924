// The worker pool: a pool of at most one thread.
#pragma once

// A pool of at most one thread: scheduled functions run one at a time, in the
// order scheduled. The pool lives until it is discarded or the program ends;
// at exit the run-time is shut down (RuntimeBeginShutdown) and the worker is
// ended as CmtDiscardThreadPool ends it.
typedef int (*ThreadFunctionPtr)(void *functionData);
int CmtNewThreadPool(int maxThreads, int *poolHandle);  // < 0 on failure
int CmtScheduleThreadPoolFunction(int poolHandle, ThreadFunctionPtr function, void *functionData,
                                  int *functionId);
// Waits until every function scheduled so far has ended (tests, console).
int CmtWaitForThreadPoolIdle(int poolHandle);
// Drops the functions not yet started and waits for the running one, at most
// about 2 seconds (after RuntimeBeginShutdown a job ends promptly; a call
// that never returns must not keep the program from ending). 0: the worker
// has ended; kPoolWorkerLeftRunning: it is still in its function and is left
// running, and what that function uses must stay (end the process with
// _Exit rather than destroy it); < 0: no such pool.
enum {
    kPoolWorkerLeftRunning = 1
};
int CmtDiscardThreadPool(int poolHandle);
