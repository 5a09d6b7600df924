// Locks for the Windows sources on the system's own primitives (slim
// reader/writer locks, condition variables), which every toolchain offers,
// also those whose C++ library lacks std::mutex.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

class Win32Lock {
public:
    Win32Lock() = default;
    Win32Lock(const Win32Lock &) = delete;
    Win32Lock &operator=(const Win32Lock &) = delete;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK *native() { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class Win32LockGuard {
public:
    explicit Win32LockGuard(Win32Lock &lock) : lock_(lock) { lock_.lock(); }
    ~Win32LockGuard() { lock_.unlock(); }
    Win32LockGuard(const Win32LockGuard &) = delete;
    Win32LockGuard &operator=(const Win32LockGuard &) = delete;

private:
    Win32Lock &lock_;
};

class Win32Condition {
public:
    Win32Condition() = default;
    Win32Condition(const Win32Condition &) = delete;
    Win32Condition &operator=(const Win32Condition &) = delete;
    void notifyAll() { WakeAllConditionVariable(&condition_); }

    // With `lock` held: waits until done() holds or `milliseconds` have passed;
    // returns done().
    template <typename Predicate>
    bool waitFor(Win32Lock &lock, DWORD milliseconds, Predicate done)
    {
        const ULONGLONG end = GetTickCount64() + milliseconds;
        while (!done()) {
            const ULONGLONG now = GetTickCount64();
            if (now >= end)
                return false;
            SleepConditionVariableSRW(&condition_, lock.native(), static_cast<DWORD>(end - now), 0);
        }
        return true;
    }

private:
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};
