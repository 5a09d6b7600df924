// A station programming 8 units at once against one unit alone: korvex-sim
// devices paced at 115200 baud, a 64 KiB image. Reports the station's wall
// time for all units against a single run's, and the CPU that the station
// process itself used (its workers apart).
//
//   station_bench [units] [image KiB]        (default 8 and 64)
#include "child_process.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Passed as text to the simulators and to korvex-flash alike, so both ends of a port work at the
// same rate.
constexpr char kBaud[] = "115200";
// Goes to each readOutput call in the station's wait loop. The loop looks for finished units
// between calls, so a larger step could make the measured time coarser.
constexpr int kReadStepMs = 50;
constexpr int kEndWaitMs = 20000;

// Works on the steady clock, so a change of the system's date during a run cannot distort the
// result.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system CPU seconds of a process so far (itself, not its children).
double cpuSeconds(long pid)
{
    // A process's stat entry vanishes once it has been reaped, so the figures must be read while
    // the process still exists. A file that cannot be read gives -1.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return -1;
    // The second field is the program's name in parentheses, which may itself hold spaces or ')'.
    // Cutting two characters after the last ')' makes the state, field 3, the first word read.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // k is the field's number as the proc manual counts it: 14 is user time and 15 system time,
    // both in clock ticks. With 100 ticks a second, 30 and 20 ticks give 0.5 s.
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k == 14)
            user = std::stoull(field);
        if (k == 15)
            system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    // Each search resumes one character after the last hit, so overlapping matches count too.
    // `part` must not be empty.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::vector<long> workerPids(const std::string &json)
{
    std::vector<long> pids;
    const std::string tag = "\"pid\":";
    // std::stol stops at the first character that is no digit, so the rest of the JSON after the
    // number does no harm. A tag with no number behind it would throw.
    for (size_t at = json.find(tag); at != std::string::npos; at = json.find(tag, at + 1))
        pids.push_back(std::stol(json.substr(at + tag.size())));
    return pids;
}

// Returns false in every case, so a step can report and give up in one statement: return
// fail(...).
bool fail(const std::string &what)
{
    std::fprintf(stderr, "station_bench: %s\n", what.c_str());
    return false;
}

class Bench {
public:
    ~Bench()
    {
        // Members are destroyed only after this body has run, so the simulators' objects are
        // dropped here by hand, before the folder with their links, logs and flash files goes.
        sims_.clear();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    bool setUp(int units, int imageKiB)
    {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal. dir_ is set only once the folder exists.
        char pattern[] = "/tmp/station_bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return fail("no temporary folder");
        dir_ = pattern;
        std::filesystem::create_directory(dir_ + "/com");
        ::setenv("KORVEX_COM_DIR", (dir_ + "/com").c_str(), 1);
        {
            // The fixed seed gives the same image for the same size on each run, which keeps
            // results comparable. The block closes the stream, so app.bin is completely written
            // before objcopy reads it.
            std::mt19937 random(7);
            std::ofstream image(dir_ + "/app.bin", std::ios::binary);
            for (int k = 0; k < imageKiB * 1024; ++k)
                image.put(static_cast<char>(random()));
        }
        hex_ = dir_ + "/app.hex";
        const std::string objcopy =
            "objcopy -I binary -O ihex '" + dir_ + "/app.bin' '" + hex_ + "'";
        if (std::system(objcopy.c_str()) != 0)
            return fail("objcopy failed");
        // All simulators are started before any is waited for, so their start-up times overlap
        // instead of adding up.
        for (int k = 1; k <= units; ++k) {
            korvex::ChildOptions options;
            options.program = korvex::ProgramBeside("korvex-sim");
            options.arguments = {"--dir", dir_ + "/com", "--port",      std::to_string(k), "--baud",
                                 kBaud,   "--quiet",     "--flash-out", flashOut(k)};
            options.pipeStdin = false;
            options.pipeOutput = false;
            options.stderrFile = dir_ + "/sim.log";
            sims_.push_back(std::make_unique<korvex::ChildProcess>());
            std::string error;
            if (!sims_.back()->start(options, &error))
                return fail(error);
        }
        for (int k = 1; k <= units; ++k) {
            const std::string link = dir_ + "/com/com" + std::to_string(k);
            // Waits up to 500 times 10 ms, about 5 s, for each link. exists() follows links, so a
            // link whose target is not there yet counts as missing.
            for (int tries = 0; tries < 500 && !std::filesystem::exists(link); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!std::filesystem::exists(link))
                return fail("korvex-sim did not publish " + link);
        }
        return true;
    }

    // One unit on COM1 with a single run.
    bool single(double *seconds)
    {
        korvex::ChildOptions options = flash({"-p", "1", "-f", hex_});
        korvex::ChildProcess run;
        std::string error;
        // The time runs from before the start of the process until its end has been collected, so
        // start-up is included, as it is for the station. Checking the image comes after the clock
        // is read.
        const Clock::time_point start = Clock::now();
        if (!run.start(options, &error))
            return fail(error);
        int status = -1;
        if (!run.wait(-1, &status) || status != 0)
            return fail("the single run ended with " + std::to_string(status));
        *seconds = secondsSince(start);
        return imageHeld(1);
    }

    // Every unit at once by a station: the time until the last unit has
    // ended, and the CPU of the station and of its workers meanwhile.
    bool station(int units, double *seconds, double *stationCpu, double *workersCpu)
    {
        // Builds one "-p k" pair per unit: for three units, -p 1 -p 2 -p 3.
        std::vector<std::string> arguments;
        for (int k = 1; k <= units; ++k)
            arguments.insert(arguments.end(), {"-p", std::to_string(k)});
        arguments.insert(arguments.end(),
                         {"-f", hex_, "--loop", "--next", "enter", "--progress=json"});
        korvex::ChildProcess run;
        std::string error, json;
        const Clock::time_point start = Clock::now();
        if (!run.start(flash(arguments), &error))
            return fail(error);
        // json keeps the whole output, and the events are counted afresh on each pass, so an event
        // split over two reads is found once its rest arrives.
        while (count(json, "{\"event\":\"unit\"") < static_cast<size_t>(units))
            if (run.readOutput(&json, kReadStepMs) < 0)
                return fail("the station ended early:\n" + json);
        *seconds = secondsSince(start);
        *stationCpu = cpuSeconds(run.pid());
        *workersCpu = 0;
        // The workers are known only from the pids in the station's own output. Their CPU, like
        // the station's, is read before terminate(), while their proc entries can still be there.
        for (const long pid : workerPids(json))
            *workersCpu += cpuSeconds(pid);
        run.terminate();
        int status = -1;
        if (!run.wait(kEndWaitMs, &status))
            return fail("the station did not end");
        // A unit event says only that a unit has ended, so the number of "done" results is
        // compared separately. The simulators' flash files are then checked as well.
        if (count(json, "\"result\":\"done\"") != static_cast<size_t>(units))
            return fail("not every unit was done:\n" + json);
        for (int k = 1; k <= units; ++k)
            if (!imageHeld(k))
                return false;
        return true;
    }

private:
    // setUp hands this name to the simulator and imageHeld reads it back, so both must get it
    // here.
    std::string flashOut(int unit) const { return dir_ + "/flash" + std::to_string(unit) + ".bin"; }

    korvex::ChildOptions flash(std::vector<std::string> more) const
    {
        korvex::ChildOptions options;
        options.program = korvex::ProgramBeside("korvex-flash");
        // /dev/null reads as an empty file, which keeps a user's own settings out of the
        // measurement. The caller's arguments follow these common ones.
        options.arguments = {"-b", kBaud, "--settings", "/dev/null"};
        options.arguments.insert(options.arguments.end(), more.begin(), more.end());
        options.pipeStdin = true;  // never written: no Enter, no next unit
        options.stderrFile = dir_ + "/flash.log";
        return options;
    }

    bool imageHeld(int unit) const
    {
        std::ifstream image(dir_ + "/app.bin", std::ios::binary),
            held(flashOut(unit), std::ios::binary);
        std::string expected((std::istreambuf_iterator<char>(image)),
                             std::istreambuf_iterator<char>());
        std::string got((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
        // Only the first expected.size() bytes are compared, so the flash file may be longer than
        // the image. A missing or shorter file reads as a shorter string and fails.
        if (got.compare(0, expected.size(), expected) != 0)
            return fail("COM" + std::to_string(unit) + " does not hold the image");
        return true;
    }

    // Empty until setUp has made the folder; all other paths are built from it.
    std::string dir_;
    std::string hex_;
    // Entry k - 1 is the simulator of COM k. They live as long as the Bench, so the single run and
    // the station use the same devices.
    std::vector<std::unique_ptr<korvex::ChildProcess>> sims_;
};

}  // namespace

int main(int argc, char **argv)
{
    // atoi gives 0 for text that is no number, so such an argument ends in the usage message
    // below.
    const int units = argc > 1 ? std::atoi(argv[1]) : 8;
    const int imageKiB = argc > 2 ? std::atoi(argv[2]) : 64;
    if (units < 2 || imageKiB < 1) {
        std::fprintf(stderr, "usage: station_bench [units >= 2] [image KiB]\n");
        // 64 is the customary exit status for a usage error (EX_USAGE), distinct from the 1 of a
        // failed measurement.
        return 64;
    }
    Bench bench;
    double alone = 0, together = 0, stationCpu = 0, workersCpu = 0;
    // The order matters: setUp provides the ports, and the single run must have left COM1 before
    // the station opens it. The first failure skips the rest.
    if (!bench.setUp(units, imageKiB) || !bench.single(&alone) ||
        !bench.station(units, &together, &stationCpu, &workersCpu))
        return 1;
    std::printf("image: %d KiB at %s baud\n", imageKiB, kBaud);
    std::printf("one unit alone (a single run):  %.2f s\n", alone);
    std::printf("%d units at once (a station):    %.2f s  (%.3fx one unit; goal <= 1.15x)\n", units,
                together, together / alone);
    // Share of one core over the station's wall time: 0.5 s of CPU in 10 s is 5.0 %.
    std::printf("the station's own CPU:           %.2f s  (%.1f %% of one core; goal < 10 %%)\n",
                stationCpu, 100.0 * stationCpu / together);
    // Averaged over the units: 4 s of CPU for 8 workers in 10 s is 5.0 % each.
    std::printf("its %d workers' CPU:              %.2f s  (%.1f %% of one core each)\n", units,
                workersCpu, 100.0 * workersCpu / together / units);
    return 0;
}
