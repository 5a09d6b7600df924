// What a child does on Linux between fork and exec (async-signal-safe calls
// only).
#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvex {

namespace {
constexpr long kDescriptorsToCloseMax = 65536;  // without close_range: the rest stays open
}

void ChildClosesDescriptorsFrom(int first) noexcept
{
#if defined(SYS_close_range)
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0)
        return;
#endif
    // Kernels before 5.9: one by one, up to the limit of descriptors.
    struct rlimit limit {};
    long last = kDescriptorsToCloseMax;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<long>(limit.rlim_cur) < last)
        last = static_cast<long>(limit.rlim_cur);
    for (long descriptor = first; descriptor < last; ++descriptor)
        ::close(static_cast<int>(descriptor));
}

// A second line behind the end of stdin: SIGKILL when the parent ends (the
// thread that forked, in fact, which lives as long as the process). A parent
// already gone by now is not noticed by the kernel: checked here.
void ChildEndsWithParent(pid_t parent) noexcept
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
}

}  // namespace korvex
