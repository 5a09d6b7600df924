#include "handlers/gui_jobs.h"

#include "display/gui_reporter.h"
#include "handlers/window_extras.h"
#include "rules/availability.h"
#include "state/config.h"
#include "state/controls.h"
#include "state/run_state.h"

#include "worker_pool.h"

#include <deque>
#include <memory>
#include <mutex>

namespace {

// A job of the window: its session and the reporter that it writes to.
struct GuiJob {
    explicit GuiJob(int memory) : reporter(memory) {}
    GuiReporter reporter;
    Session session;
    // Both files as they stood, and how each is read, for a job that
    // programs both.
    std::string flashPath;
    std::string eepromPath;
    OptionUse options;
};

std::unique_ptr<GuiJob> makeGuiJob(int memory)
{
    auto job = std::make_unique<GuiJob>(memory);
    JobSettings settings;
    copyJobSettings(&settings);
    Session &s = job->session;
    s.link = linkSettingsOf(settings);
    // The options as korvex-flash's take them: one reading, the same runs.
    job->options = optionUse(settings.options);
    s.link.reset = job->options.reset;
    s.link.rs485Rts = job->options.rs485Rts;
    s.plan = memory == MEMORY_EEPROM ? job->options.eeprom : job->options.flash;
    s.memory = memory;
    job->flashPath = settings.pathToFlashHexfile;
    job->eepromPath = settings.pathToEepromHexfile;
    if (memory == MEMORY_FLASH)
        s.firmwarePath = job->flashPath;
    else if (memory == MEMORY_EEPROM)
        s.firmwarePath = job->eepromPath;
    s.connected = &config.flagConnected;
    s.request = &flagConnectBootloaderButtonPressed;
    s.reporter = &job->reporter;
    return job;
}

// Jobs scheduled and not yet started, in the worker's order. Kept here, not
// in the worker's queue, so that jobs the worker drops at exit are freed.
std::mutex queuedMutex;
std::deque<std::unique_ptr<GuiJob>> queued;
// functionData of a scheduled job: take the next queued one.
char queuedJobMark;

std::unique_ptr<GuiJob> takeJob(void *functionData, int memory)
{
    if (functionData == &queuedJobMark) {
        std::lock_guard<std::mutex> lock(queuedMutex);
        if (!queued.empty()) {
            std::unique_ptr<GuiJob> job = std::move(queued.front());
            queued.pop_front();
            return job;
        }
    }
    return makeGuiJob(memory);
}

// The end of a scheduled job: Program && Start may be usable again.
class PendingJobEnd {
public:
    explicit PendingJobEnd(void *functionData) : scheduled_(functionData == &queuedJobMark) {}
    ~PendingJobEnd()
    {
        if (!scheduled_)
            return;
        windowJobEnded();
        uiMayProgramAndStart(1);
    }
    PendingJobEnd(const PendingJobEnd &) = delete;
    PendingJobEnd &operator=(const PendingJobEnd &) = delete;

private:
    bool scheduled_;
};

// What the line under the LED says when the whole job went through.
std::string programAndStartDone(bool flash, bool eeprom)
{
    const char *memories = flash && eeprom ? "The flash and the EEPROM were"
                           : flash         ? "The flash was"
                                           : "The EEPROM was";
    return std::string(memories) + " programmed and the application started.";
}

}  // namespace

void scheduleGuiJob(int (*job)(void *functionData), int memory)
{
    std::lock_guard<std::mutex> lock(queuedMutex);
    queued.push_back(makeGuiJob(memory));
    windowJobScheduled();
    if (CmtScheduleThreadPoolFunction(poolHandle, job, &queuedJobMark, &threadFunctionID) < 0) {
        queued.pop_back();
        windowJobEnded();
    }
    uiMayProgramAndStart(1);
}

int bootloaderConnect(void *functionData)
{
    const PendingJobEnd end(functionData);
    const std::unique_ptr<GuiJob> job = takeJob(functionData, 0);
    const ConnectOutcome outcome = connectBootloader(job->session);
    return outcome == ConnectOutcome::Connected || outcome == ConnectOutcome::Disconnected ? 0 : -1;
}

int bootloaderProgram(void *functionData)
{
    const PendingJobEnd end(functionData);
    const std::unique_ptr<GuiJob> job = takeJob(functionData, flashOrEeprom.load());
    bool attempted = false;
    programBootloader(job->session, &attempted);
    return attempted ? 0 : -1;
}

int bootloaderStartApp(void *functionData)
{
    const PendingJobEnd end(functionData);
    const std::unique_ptr<GuiJob> job = takeJob(functionData, 0);
    return startApplication(job->session) == StartOutcome::Started ? 0 : -1;
}

int bootloaderProgramAndStart(void *functionData)
{
    const PendingJobEnd end(functionData);
    const std::unique_ptr<GuiJob> job = takeJob(functionData, 0);
    Session &s = job->session;
    GuiReporter &reporter = job->reporter;
    reporter.holdLinkButtons();
    // Each step reports its own failure, with what to do, as its button's
    // job would; the first one ends the whole job.
    bool ok = s.connected->load() != 0 || connectBootloader(s) == ConnectOutcome::Connected;
    for (const auto &[memory, path] :
         {std::pair<int, const std::string *>{MEMORY_FLASH, &job->flashPath},
          {MEMORY_EEPROM, &job->eepromPath}}) {
        if (!ok || path->empty())
            continue;
        s.memory = memory;
        s.firmwarePath = *path;
        s.plan = memory == MEMORY_EEPROM ? job->options.eeprom : job->options.flash;
        reporter.setMemory(memory);
        ok = programBootloader(s) == ProgramOutcome::Done;
    }
    if (ok)
        ok = startApplication(s) == StartOutcome::Started;
    reporter.releaseLinkButtons(s.connected->load() != 0);
    if (ok)
        reporter.notice(programAndStartDone(!job->flashPath.empty(), !job->eepromPath.empty()));
    return ok ? 0 : -1;
}

ConnectOutcome connectBootloader(void)
{
    return connectBootloader(makeGuiJob(0)->session);
}

StartOutcome startApplication(void)
{
    return startApplication(makeGuiJob(0)->session);
}

ProgramOutcome programBootloader(void)
{
    return programBootloader(makeGuiJob(flashOrEeprom.load())->session);
}
