#include "handlers/gui_jobs.h"

#include "display/gui_reporter.h"
#include "handlers/window_extras.h"
#include "state/config.h"
#include "state/controls.h"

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
};

std::unique_ptr<GuiJob> makeGuiJob(int memory)
{
    auto job = std::make_unique<GuiJob>(memory);
    JobSettings settings;
    copyJobSettings(&settings);
    Session &s = job->session;
    s.link = linkSettingsOf(settings);
    // The options as korvex-flash's take them: one reading, the same runs.
    const OptionUse options = optionUse(settings.options);
    s.link.reset = options.reset;
    s.plan = memory == MEMORY_EEPROM ? options.eeprom : options.flash;
    s.memory = memory;
    if (memory == MEMORY_FLASH)
        s.firmwarePath = settings.pathToFlashHexfile;
    else if (memory == MEMORY_EEPROM)
        s.firmwarePath = settings.pathToEepromHexfile;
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

}  // namespace

void scheduleGuiJob(int (*job)(void *functionData), int memory)
{
    std::lock_guard<std::mutex> lock(queuedMutex);
    queued.push_back(makeGuiJob(memory));
    if (CmtScheduleThreadPoolFunction(poolHandle, job, &queuedJobMark, &threadFunctionID) < 0)
        queued.pop_back();
}

int bootloaderConnect(void *functionData)
{
    const std::unique_ptr<GuiJob> job = takeJob(functionData, 0);
    const ConnectOutcome outcome = connectBootloader(job->session);
    return outcome == ConnectOutcome::Connected || outcome == ConnectOutcome::Disconnected ? 0 : -1;
}

int bootloaderProgram(void *functionData)
{
    const std::unique_ptr<GuiJob> job = takeJob(functionData, flashOrEeprom.load());
    bool attempted = false;
    programBootloader(job->session, &attempted);
    return attempted ? 0 : -1;
}

int bootloaderStartApp(void *functionData)
{
    const std::unique_ptr<GuiJob> job = takeJob(functionData, 0);
    return startApplication(job->session) == StartOutcome::Started ? 0 : -1;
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
