// The worker pool: one thread that runs scheduled functions in order.
#include "worker_pool.h"

#include "delay.h"
#include "syscalls.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    int schedule(ThreadFunctionPtr function, void *data)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return -1;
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
    std::vector<std::unique_ptr<WorkerPool>> pools;  // handle = index + 1

    ~Pools()
    {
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

}  // namespace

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
    std::unique_ptr<WorkerPool> pool;
    {
        std::lock_guard<std::mutex> lock(pools().mutex);
        if (poolHandle < 1 || poolHandle > static_cast<int>(pools().pools.size()))
            return -1;
        pool = std::move(pools().pools[static_cast<size_t>(poolHandle - 1)]);
    }
    return pool ? 0 : -1;  // the pool's destructor joins its thread
}
