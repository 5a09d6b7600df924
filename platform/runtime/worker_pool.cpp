// The worker pool: one thread that runs scheduled functions in order.
#include "worker_pool.h"

#include "delay.h"
#include "platform_result.h"
#include "syscalls.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// At the end the worker is waited for this long at most: a job ends promptly
// at shut-down (waits return, the port fails fast), but a driver call may
// never return, and the program must end all the same.
constexpr std::chrono::milliseconds kWorkerEndWait{2000};

// Runs scheduled functions one at a time, in order, on its own thread.
class WorkerPool {
public:
    // Throws std::system_error when no thread can be started.
    WorkerPool()
    {
        thread_ = SystemCalls().threadStart([this] { work(); });
    }

    ~WorkerPool()
    {
        if (thread_.joinable())
            end(kWorkerEndWait);
    }

    // Drops the jobs not yet started and waits up to `limit` for the running
    // one. true: the thread has ended and is joined. false: it is still in
    // its job and is left running (detached); it uses this object until its
    // job returns, so the object must then never be destroyed.
    bool end(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        const bool ended = ended_.wait_for(lock, limit, [this] { return finished_; });
        lock.unlock();
        if (ended)
            thread_.join();  // it has only to return
        else
            thread_.detach();
        return ended;
    }

    int schedule(ThreadFunctionPtr function, void *data)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return PlatformFail(kPlatformClosed, "the pool is being discarded");
        jobs_.push_back({function, data, ++lastId_});
        wake_.notify_all();
        return lastId_;
    }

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
            busy_ = true;
            lock.unlock();
            job.function(job.data);
            lock.lock();
            busy_ = false;
            if (jobs_.empty())
                idle_.notify_all();
        }
        jobs_.clear();
        busy_ = false;
        finished_ = true;
        idle_.notify_all();
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::condition_variable ended_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool busy_ = false;
    bool finished_ = false;  // the thread has left its loop
    int lastId_ = 0;
    std::thread thread_;
};

// Pools whose worker did not end in time: their thread may still come back
// from its job and use them, so they live as long as the process.
void keepForTheWorker(std::unique_ptr<WorkerPool> pool)
{
    static auto *abandoned = new std::vector<std::unique_ptr<WorkerPool>>;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    abandoned->push_back(std::move(pool));
}

// Ends the pool's worker: 0 when it has ended, kPoolWorkerLeftRunning when
// it did not within kWorkerEndWait.
int endPool(std::unique_ptr<WorkerPool> pool)
{
    if (pool->end(kWorkerEndWait))
        return 0;
    keepForTheWorker(std::move(pool));
    return kPoolWorkerLeftRunning;
}

struct Pools {
    std::mutex mutex;
    std::vector<std::unique_ptr<WorkerPool>> pools;  // handle = index + 1

    ~Pools()
    {
        RuntimeBeginShutdown();
        for (std::unique_ptr<WorkerPool> &pool : pools)
            if (pool)
                endPool(std::move(pool));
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

}  // namespace

namespace {

// The one place where the platform's results become the pool calls' numbers:
// every failure is -1.
int CmtCode(int result)
{
    return result >= 0 ? result : -1;
}

int NoSuchPool()
{
    return PlatformFail(kPlatformBadArgument, "no such thread pool");
}

}  // namespace

int CmtNewThreadPool(int maxThreads, int *poolHandle)
{
    if (maxThreads != 1 || !poolHandle)
        return CmtCode(PlatformFail(kPlatformNotSupported, "only pools of one thread exist here"));
    std::lock_guard<std::mutex> lock(pools().mutex);
    try {
        auto pool = std::make_unique<WorkerPool>();
        pools().pools.push_back(std::move(pool));
    } catch (const std::system_error &error) {
        // No thread to be had.
        return CmtCode(PlatformFail(kPlatformOsFailure,
                                    std::string("cannot start a thread: ") + error.what(),
                                    PlatformCause::kOther, error.code().value()));
    } catch (const std::bad_alloc &) {
        return CmtCode(PlatformFail(kPlatformOutOfMemory, "no memory for a thread pool"));
    }
    *poolHandle = static_cast<int>(pools().pools.size());
    return 0;
}

int CmtScheduleThreadPoolFunction(int poolHandle, ThreadFunctionPtr function, void *functionData,
                                  int *functionId)
{
    WorkerPool *pool = findPool(poolHandle);
    if (!pool)
        return CmtCode(NoSuchPool());
    if (!function)
        return CmtCode(PlatformFail(kPlatformBadArgument, "no function to run"));
    int id = pool->schedule(function, functionData);
    if (id < 0)
        return CmtCode(id);
    if (functionId)
        *functionId = id;
    return 0;
}

int CmtWaitForThreadPoolIdle(int poolHandle)
{
    WorkerPool *pool = findPool(poolHandle);
    if (!pool)
        return CmtCode(NoSuchPool());
    pool->waitIdle();
    return 0;
}

int CmtDiscardThreadPool(int poolHandle)
{
    std::unique_ptr<WorkerPool> pool;
    {
        std::lock_guard<std::mutex> lock(pools().mutex);
        if (poolHandle < 1 || poolHandle > static_cast<int>(pools().pools.size()))
            return CmtCode(NoSuchPool());
        pool = std::move(pools().pools[static_cast<size_t>(poolHandle - 1)]);
    }
    return pool ? endPool(std::move(pool)) : CmtCode(NoSuchPool());
}
