// The worker pool, shut-down, time and bounded formatting.

#include "utility.h"

#include "thread_start.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs queued functions on one-thread pools and provides interruptible pauses, elapsed time, and
// bounded text and path building. The Cmt calls turn a handle into a WorkerPool, whose mutex
// guards the queue shared by callers and worker. Shutdown is a single process-wide flag that
// nothing here clears; Delay and DelayUnless sleep on its condition variable, so setting it ends
// their pauses early.
std::atomic<bool> shuttingDown{false};
std::mutex shutdownMutex;
std::condition_variable shutdownWake;

// Runs scheduled functions one at a time, in order, on its own thread.
class WorkerPool {
public:
    // Throws std::system_error when no thread can be started.
    WorkerPool() { thread_ = StartRuntimeThread([this] { work(); }); }

    // The lock is released before the join because the worker needs it to see stopping_ and leave
    // its loop. The join has no time limit, so it lasts as long as the running job does.
    ~WorkerPool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Ids count up from 1 within a pool, so -1 can't be mistaken for one. Once stopping_ is set
    // nothing more is queued, even from a job still running.
    int schedule(ThreadFunctionPtr function, void *data)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return -1;
        jobs_.push_back({function, data, ++lastId_});
        wake_.notify_all();
        return lastId_;
    }

    // An empty queue isn't enough: the last job has left it while still running, which busy_
    // covers. A job must not wait on its own pool, as busy_ stays true until it returns.
    void waitIdle()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
    }

private:
    struct Job {
        ThreadFunctionPtr function;
        void *data;
        int id;
    };

    void work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // At the end, jobs not yet started are dropped; the running one
            // ends promptly because the run-time is shutting down.
            if (stopping_)
                break;
            Job job = jobs_.front();
            jobs_.pop_front();
            // Set before the lock is released, so no waiter can see an empty queue and an idle
            // worker while the job is about to run.
            busy_ = true;
            // The job runs unlocked so that other threads, and the job itself, can schedule more
            // work meanwhile.
            lock.unlock();
            job.function(job.data);
            lock.lock();
            busy_ = false;
            if (jobs_.empty())
                idle_.notify_all();
        }
        // Emptying the queue makes waitIdle's condition true; otherwise its waiters would stay
        // blocked after the worker has gone.
        jobs_.clear();
        busy_ = false;
        idle_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool busy_ = false;
    int lastId_ = 0;
    std::thread thread_;
};

struct Pools {
    std::mutex mutex;
    // A discarded pool leaves a null slot, so other handles keep their meaning: after handles 1
    // and 2, discarding 1 leaves 2 valid and the next pool gets 3.
    std::vector<std::unique_ptr<WorkerPool>> pools;  // handle = index + 1

    ~Pools()
    {
        // Shutdown comes first so that jobs pausing in Delay return early; clearing the pools then
        // joins each worker.
        RuntimeBeginShutdown();
        pools.clear();
    }
};

Pools &pools()
{
    static Pools instance;
    return instance;
}

WorkerPool *findPool(int handle)
{
    std::lock_guard<std::mutex> lock(pools().mutex);
    if (handle < 1 || handle > static_cast<int>(pools().pools.size()))
        return nullptr;
    return pools().pools[static_cast<size_t>(handle - 1)].get();
}

const Clock::time_point startTime = Clock::now();

std::thread RealThreadStart(std::function<void()> body)
{
    return std::thread(std::move(body));
}

}  // namespace

// The function-local static is initialised on first use, so the entry is ready even for a caller
// running during static initialisation. Storing another function here affects only threads started
// afterwards.
std::atomic<ThreadStartFn> &ThreadStart()
{
    static std::atomic<ThreadStartFn> entry{RealThreadStart};
    return entry;
}

void ResetThreadStart()
{
    ThreadStart() = RealThreadStart;
}

std::thread StartRuntimeThread(std::function<void()> body)
{
    return ThreadStart().load()(std::move(body));
}

// A failure leaves *poolHandle untouched. The handle is the vector's size after the push, so the
// first pool gets 1.
int CmtNewThreadPool(int maxThreads, int *poolHandle)
{
    if (maxThreads != 1 || !poolHandle)
        return -1;  // only pools of one thread exist here
    std::lock_guard<std::mutex> lock(pools().mutex);
    try {
        auto pool = std::make_unique<WorkerPool>();
        pools().pools.push_back(std::move(pool));
    } catch (const std::system_error &) {
        return -1;  // no thread to be had
    } catch (const std::bad_alloc &) {
        return -1;
    }
    *poolHandle = static_cast<int>(pools().pools.size());
    return 0;
}

// The worker may start, or even finish, the function before *functionId is written, so the
// function must not rely on it. functionData is passed on as a bare pointer and must stay valid
// until the function has run.
int CmtScheduleThreadPoolFunction(int poolHandle, ThreadFunctionPtr function, void *functionData,
                                  int *functionId)
{
    WorkerPool *pool = findPool(poolHandle);
    if (!pool || !function)
        return -1;
    int id = pool->schedule(function, functionData);
    if (id < 0)
        return -1;
    if (functionId)
        *functionId = id;
    return 0;
}

int CmtWaitForThreadPoolIdle(int poolHandle)
{
    WorkerPool *pool = findPool(poolHandle);
    if (!pool)
        return -1;
    pool->waitIdle();
    return 0;
}

int CmtDiscardThreadPool(int poolHandle)
{
    // Declared outside the locked block so that the join happens after the list's mutex is
    // released; a slow job then doesn't hold up calls on other pools. Discarding a handle twice
    // finds a null slot and gives -1.
    std::unique_ptr<WorkerPool> pool;
    {
        std::lock_guard<std::mutex> lock(pools().mutex);
        if (poolHandle < 1 || poolHandle > static_cast<int>(pools().pools.size()))
            return -1;
        pool = std::move(pools().pools[static_cast<size_t>(poolHandle - 1)]);
    }
    return pool ? 0 : -1;  // the pool's destructor joins its thread
}

void RuntimeBeginShutdown(void)
{
    {
        // Changing the flag under the mutex keeps a waiter from missing the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(shutdownMutex);
        shuttingDown = true;
    }
    shutdownWake.notify_all();
}

bool RuntimeShuttingDown(void)
{
    return shuttingDown.load();
}

void Delay(double seconds)
{
    // Written as a negation so that NaN returns at once, along with zero and negative values.
    if (!(seconds > 0.0))
        return;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> lock(shutdownMutex);
    shutdownWake.wait_until(lock, deadline, [] { return shuttingDown.load(); });
}

// stop runs with shutdownMutex held, so it must not call Delay, DelayWakeUp or
// RuntimeBeginShutdown. It is looked at again only on a wake-up or at the deadline, so whoever
// changes its answer should call DelayWakeUp.
void DelayUnless(double seconds, bool (*stop)(void))
{
    if (!(seconds > 0.0))
        return;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> lock(shutdownMutex);
    shutdownWake.wait_until(lock, deadline,
                            [stop] { return shuttingDown.load() || (stop && stop()); });
}

void DelayWakeUp(void)
{
    // Taking the lock orders the caller's change before the waiters' next look.
    { std::lock_guard<std::mutex> lock(shutdownMutex); }
    shutdownWake.notify_all();
}

double Timer(void)
{
    return std::chrono::duration<double>(Clock::now() - startTime).count();
}

int VFmtN(char *buffer, size_t size, const char *format, va_list args)
{
    if (!buffer || size == 0)
        return 0;
    int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf returns the untruncated length; 12 characters into a buffer of 8 store 7, and 7 is
    // returned.
    return static_cast<int>(std::min(static_cast<size_t>(n), size - 1));
}

int FmtN(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = VFmtN(buffer, size, format, args);
    va_end(args);
    return n;
}

size_t CopyText(char *destination, size_t size, const char *text)
{
    if (!destination || size == 0)
        return 0;
    // Reads at most size - 1 characters, leaving room for the NUL: "hello" with size 4 becomes
    // "hel" and returns 3.
    size_t n = text ? strnlen(text, size - 1) : 0;
    std::memcpy(destination, text ? text : "", n);
    destination[n] = '\0';
    return n;
}

// "C:\data" and "a.txt" give "C:\data\a.txt", while "C:/data" keeps forward slashes. An empty
// directory adds no separator.
int MakePathname(const char *directory, const char *fileName, char *path, size_t size)
{
    if (!path || size == 0)
        return -1;
    std::string joined = directory ? directory : "";
    // A Windows path (drive letter or \\server) is joined with its own separator.
    const bool windowsPath = (joined.size() >= 2 && joined[1] == ':') ||
                             joined.compare(0, 2, "\\\\") == 0;
    const char separator = windowsPath && joined.find('/') == std::string::npos ? '\\' : '/';
    if (!joined.empty() && joined.back() != '/' && joined.back() != '\\')
        joined += separator;
    joined += fileName ? fileName : "";
    // Equality fails too, since the NUL needs a place: 10 characters need a size of 11. A path
    // that doesn't fit is emptied, not cut short.
    if (joined.size() >= size) {
        path[0] = '\0';
        return -1;
    }
    CopyText(path, size, joined.c_str());
    return 0;
}
