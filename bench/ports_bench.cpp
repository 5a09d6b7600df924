// Time to rebuild the serial-port list with 64 ports: the port listing alone,
// and the registry sequence of a list refresh (count, then per value:
// enumerate, size query, read, StrToInt), which must stay well under 5 ms.
//
//   ports_bench [ports] [rounds]
#include "ports.h"
#include "toolbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Reads the steady clock, so a change of the system time can't disturb a measurement; only the
// difference of two calls means anything.
double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One refresh as the list builder makes it; returns the entries made.
int RefreshThroughRegistry()
{
    int made = 0;
    int count = 0;
    RegQueryInfoOnKey(REGKEY_HKLM, REG_SERIALCOMM_KEY, nullptr, &count, nullptr, nullptr, nullptr);
    for (int index = 0; index < count; ++index) {
        char name[1024];
        // Both sizes are passed by address and may come back as lengths, so each index starts
        // again from the full buffer sizes.
        int nameSize = sizeof name;
        unsigned char data[512];
        int dataSize = sizeof data;
        int type = 0;
        if (RegEnumerateValue(REGKEY_HKLM, REG_SERIALCOMM_KEY, index, name, &nameSize, data,
                              &dataSize, &type) != 0 ||
            type != kRegTypeString)
            continue;
        int size = 0;
        // With no buffer this call only asks for the size. The vector gets one byte more, for the
        // terminator set after the read.
        RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, name, nullptr, 0, &size);
        std::vector<char> text(static_cast<size_t>(size) + 1);
        if (RegReadString(REGKEY_HKLM, REG_SERIALCOMM_KEY, name, text.data(), size, &size) != 0)
            continue;
        text[static_cast<size_t>(size)] = '\0';
        int number = 0;
        // Skips three characters, so "COM12" gives 12. The number is dropped: the parse is here
        // for its cost.
        StrToInt(text.data() + 3, &number);
        ++made;
    }
    return made;
}

struct Figures {
    double median;
    double worst;
};

// Times each round singly and sorts the results. `rounds` must be at least 1, or the median and
// worst would be read from an empty vector; with 200 rounds the median is element 100, the upper
// of the middle two.
template <typename Work>
Figures Measure(int rounds, Work work)
{
    std::vector<double> times;
    times.reserve(static_cast<size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
        const double start = Seconds();
        work();
        times.push_back(Seconds() - start);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char **argv)
{
    // atoi gives 0 for text that is no number, so such an argument counts as 1.
    const int ports = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

    char pattern[] = "/tmp/korvex-ports-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    for (int n = 1; n <= ports; ++n) {
        const std::string link = dir + "/com" + std::to_string(n);
        if (symlink("/dev/null", link.c_str()) != 0) {
            std::perror("symlink");
            return 1;
        }
    }
    // Must come before the measurements, which are meant to find the links just made.
    setenv("KORVEX_COM_DIR", dir.c_str(), 1);

    size_t listed = 0;
    const Figures list = Measure(rounds, [&] { listed = ListSerialPorts().size(); });
    int made = 0;
    const Figures refresh = Measure(rounds, [&] { made = RefreshThroughRegistry(); });

    std::printf("ports: %d in %s, %d rounds\n", ports, dir.c_str(), rounds);
    std::printf("ListSerialPorts:        median %.3f ms, worst %.3f ms (%zu listed)\n",
                list.median * 1e3, list.worst * 1e3, listed);
    std::printf("registry list refresh:  median %.3f ms, worst %.3f ms (%d entries)\n",
                refresh.median * 1e3, refresh.worst * 1e3, made);

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // Succeeds only if both ways found every link, so a quick but incomplete listing doesn't pass.
    return listed == static_cast<size_t>(ports) && made == ports ? 0 : 1;
}
