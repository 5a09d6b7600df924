// The worker's side of a production station.

#include "station_worker.h"

#include "jobs.h"

#include "console_output.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

// Carries the worker's talk with its station: commands come in as lines on standard input, events
// go out as JSON lines on jsonOut. A detached thread sorts the input into a count of next-unit
// signs and a queue of answers, and the two waiting functions take from these under gMutex, woken
// through gChanged. startStationInput has to run first, or a request for a serial number would
// wait forever.
bool stationWorker = false;
std::atomic<bool> stationEnding{false};

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
std::deque<std::string> gAnswers;  // "serial N" / "refuse TEXT", in order
// A count and not a flag, so signs that arrive while a unit is still being worked on are kept for
// later waits.
int gNextUnits = 0;
bool gEnded = false;
// Used without gMutex, so phases must be told from one thread.
std::string gLastPhase;

}  // namespace

void startStationInput(void (*onEnd)(void), void (*onFinish)(void))
{
    std::thread([onEnd, onFinish] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line == "stop")
                break;
            if (line == "end") {
                // The exchange lets onFinish run once even if "end" is repeated. Reading goes on
                // afterwards, so a unit under way can still get its serial number.
                if (!stationEnding.exchange(true))
                    onFinish();
                // Locking after the flag is set keeps a waiter that has just tested its condition
                // from missing the wake-up.
                std::lock_guard<std::mutex> lock(gMutex);
                gChanged.notify_all();
                continue;
            }
            std::lock_guard<std::mutex> lock(gMutex);
            if (line == "next")
                ++gNextUnits;
            else
                gAnswers.push_back(line);
            gChanged.notify_all();
        }
        // The stop is asked before the waits see the end: a wait that
        // returned first would leave the loop, and a stop then would count
        // as one in the middle of a unit.
        onEnd();
        {
            std::lock_guard<std::mutex> lock(gMutex);
            gEnded = true;
            gChanged.notify_all();
        }
    }).detach();
}

void tellStation(const std::string &json)
{
    if (jsonOut == nullptr)
        return;
    std::fprintf(jsonOut, "%s\n", json.c_str());
    std::fflush(jsonOut);
}

void tellStationPhase(const char *now, int unit)
{
    if (!stationWorker || gLastPhase == now)
        return;
    gLastPhase = now;
    tellStation(std::string("{\"event\":\"phase\",\"phase\":") + korvex::JsonQuoted(now) +
                ",\"unit\":" + std::to_string(unit) + "}");
}

bool askStationForSerial(int unit, uint64_t *number, std::string *message)
{
    tellStation("{\"event\":\"serial_request\",\"unit\":" + std::to_string(unit) + "}");
    std::unique_lock<std::mutex> lock(gMutex);
    // Has no time limit and ignores stationEnding; an answer already queued is used even after the
    // input has ended.
    gChanged.wait(lock, [] { return !gAnswers.empty() || gEnded; });
    if (gAnswers.empty()) {
        *message = "the station went away before it gave a serial number";
        return false;
    }
    const std::string answer = gAnswers.front();
    gAnswers.pop_front();
    const std::string serial = "serial ";
    // "serial 1042" gives 1042 from the text after the seven-character prefix. If stoull throws,
    // control falls through to the message below.
    if (answer.compare(0, serial.size(), serial) == 0) {
        try {
            *number = std::stoull(answer.substr(serial.size()));
            return true;
        } catch (const std::exception &) {
        }
    }
    const std::string refuse = "refuse ";
    *message = answer.compare(0, refuse.size(), refuse) == 0
                   ? answer.substr(refuse.size())
                   : "the station's answer '" + answer + "' is no serial number";
    return false;
}

int waitForStationNext(double timeoutS)
{
    std::unique_lock<std::mutex> lock(gMutex);
    gChanged.wait_for(lock, std::chrono::duration<double>(timeoutS),
                      [] { return gNextUnits > 0 || gEnded || stationEnding; });
    // Ending outweighs signs still pending, but a pending sign outweighs closed input. 1 uses up
    // one sign, 0 means the time ran out, -1 that no further unit is to come.
    if (stationEnding)
        return -1;
    if (gNextUnits > 0) {
        --gNextUnits;
        return 1;
    }
    return gEnded ? -1 : 0;
}
