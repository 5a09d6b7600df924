// Programming runs against korvex-sim: the application's panels loaded
// headless (AppFixture), a simulator on a pseudo-terminal, a connection to
// it, and a view that records what the status LED, the progress bar and the
// buttons showed while a run went on.
#pragma once

#include "app_fixture.h"
#include "sim_process.h"

#include "outcomes.h"

#include <memory>
#include <string>
#include <vector>

// The status LED at the moment its label changed.
struct LedStep {
    std::string label;
    int onColour = 0;
};

class RunRecorder;

class ProgramFixture : public AppFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator with `args` (plus --flash-out and --eeprom-out in
    // the work directory), points the port list at it, fills the settings
    // page and connects. The log, the LED and the progress records start
    // empty after the connection.
    bool startConnected(const std::vector<std::string> &args = {});

    // Runs a programming run for memory 1 (flash) or 2 (EEPROM) with `path`
    // as that memory's file, on the calling thread; how it ended.
    ProgramOutcome program(int memory, const std::string &path);
    // The same through the thread-pool function; its result.
    int programThroughPool(int memory, const std::string &path);

    // Bytes the simulator received since the connection was made; waits a
    // little for them while they are fewer than `expected` has.
    std::string receivedSinceConnect(const std::string &expected = "") const;
    // The log since the connection was made.
    std::string logSinceConnect() const;

    // The LED labels (with their colour) in the order shown, repeats folded.
    std::vector<LedStep> ledSteps() const;
    // Every percentage the bar was set to.
    std::vector<double> progressSteps() const;
    // Whether the connect, program-flash, program-EEPROM and start buttons
    // were all dimmed whenever the LED label changed during the run.
    bool buttonsDimmedWhileRunning() const;

    // The port's reads and writes, each with the moment of its system call,
    // from the next program() on (only for the run of that call).
    void recordPortIo() { recordIo_ = true; }
    // Seconds from the first write beginning with `from` to the first later
    // write beginning with `to`; negative when either is missing.
    double secondsBetweenWrites(const std::string &from, const std::string &to) const;
    // For each record line written: the time from the read that brought the
    // answer before it to the write of the line. A lower bound of the pause
    // on the wire, free of the pseudo-terminal's and the simulator's delays.
    std::vector<double> pausesBeforeLineWrites() const;

    // A file in the simulator's work directory.
    std::string workFile(const std::string &name) const { return sim_.path(name); }
    std::string flashOut() const { return sim_.path("flash.bin"); }
    std::string eepromOut() const { return sim_.path("eeprom.bin"); }

    korvex_test::SimProcess sim_;

private:
    template <typename Job>
    auto runFor(int memory, const std::string &path, Job job);

    std::shared_ptr<RunRecorder> recorder_;
    std::size_t receivedAtConnect_ = 0;
    std::size_t logAtConnect_ = 0;
    bool recordIo_ = false;
};

// Runs /usr/bin/python3 with intelhex imported as `ih = IntelHex()` set up
// by `body`, then writes ih to `hexPath` and, when binPath is not empty, the
// image 0..0xB7FFF (gaps 0xFF) to binPath. False when the script failed.
bool makeIntelHex(const std::string &body, const std::string &hexPath,
                  const std::string &binPath = "");

// Runs a shell command; true on exit status 0.
bool runCommand(const std::string &command);

std::string readFileBytes(const std::string &path);
bool writeFileBytes(const std::string &path, const std::string &bytes);

// The record lines (each with its LF) in a byte stream, in order; bytes
// outside record lines are skipped.
std::vector<std::string> recordLines(const std::string &bytes);
