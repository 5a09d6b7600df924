// The operator's hand on the controls that stay usable while a job runs on
// the worker: the RS-485 switch and the path fields. Built and run under
// ThreadSanitizer too, where a field read by the job and written by a
// handler without the settings lock is reported.

#include "program_fixture.h"

#include "handlers/gui_jobs.h"
#include "jobs/connection.h"
#include "jobs/programming.h"
#include "state/config.h"
#include "state/controls.h"
#include "userint.h"
#include "utility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

class SettingsRace : public ProgramFixture {
protected:
    // Works the controls as an operator would, until the worker is idle.
    void handWhileWorkerRuns(const std::string &pathA, const std::string &pathB)
    {
        std::atomic<bool> idle{false};
        std::thread waiter([&] {
            CmtWaitForThreadPoolIdle(poolHandle);
            idle = true;
        });
        int presses = 0;
        while (!idle) {
            EXPECT_TRUE(operatorPress(TABPAGE_RS485));
            EXPECT_TRUE(operatorType(TABPAGE_FLASH_HEXFILE, presses % 2 ? pathA : pathB));
            EXPECT_TRUE(operatorType(TABPAGE_EEPROM_HEXFILE, presses % 2 ? pathB : pathA));
            ++presses;
            Delay(0.002);
        }
        waiter.join();
        EXPECT_GT(presses, 0);
    }
};

TEST_F(SettingsRace, RS485AndPathsChangeDuringAnAttemptAndARun)
{
    ASSERT_TRUE(startConnected());
    const std::string pathA = workFile("a.hex");
    const std::string pathB = workFile("b.hex");
    ASSERT_TRUE(makeIntelHex("for i in range(4096): ih[i] = i & 0xFF\n", pathA));
    ASSERT_TRUE(makeIntelHex("for i in range(4096): ih[i] = (i * 3) & 0xFF\n", pathB));

    // A new connection attempt, with a pre-string and its wait, on the worker.
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_RUN_SCHEDULED;
    ASSERT_EQ(CmtScheduleThreadPoolFunction(poolHandle, bootloaderConnect, nullptr, nullptr), 0);
    waitForWorker();  // the disconnect; the worker is idle now
    // The device goes back to waiting for a sync only once it sees the line hung up.
    ASSERT_TRUE(sim_.waitForEvent("hangup", 5.0));
    config.flagSendPreString = 1;
    CopyText(config.preString, "go");
    config.milliseconds = 200;
    flagConnectBootloaderButtonPressed = CONNECT_BUTTON_RUN_SCHEDULED;
    ASSERT_EQ(CmtScheduleThreadPoolFunction(poolHandle, bootloaderConnect, nullptr, nullptr), 0);
    handWhileWorkerRuns(pathA, pathB);
    ASSERT_EQ(config.flagConnected.load(), 1) << logText();
    EXPECT_EQ(label(TABPAGE_STATUS_LED), "Connected!");

    // A programming run of whichever file the field holds when it starts.
    flashOrEeprom = MEMORY_FLASH;
    ASSERT_EQ(CmtScheduleThreadPoolFunction(poolHandle, bootloaderProgram, nullptr, nullptr), 0);
    handWhileWorkerRuns(pathA, pathB);
    EXPECT_EQ(label(TABPAGE_STATUS_LED), "Done!") << logText();
}

}  // namespace
