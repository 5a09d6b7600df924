// korvex-flash job files: --save-job keeps the options of a run and the
// CRC-32 of each firmware image; --job runs them, and refuses a firmware file
// that changed, options that would change the job, and job files it cannot
// read, naming the line.

#include "flash_process.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using korvex_test::contains;
using korvex_test::FlashResult;
using korvex_test::makeHex;
using korvex_test::readFile;
using korvex_test::runFlash;
using korvex_test::SimProcess;
using korvex_test::TempDir;

namespace {

// Replaces whatever the file held. Binary mode keeps the CR LF line ends of the job and HEX texts
// byte for byte, and the temporary stream is closed at the end of the statement, so the text is
// complete before a flasher is started on it.
void writeText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own simulator, temporary directory and job path. save() and runJob() start
// the real flasher on the same sim_.comDir(), so a job saved by one is run by the other against
// sim_, whose received bytes, events and flash.bin show what reached the device.
class FlashJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.start({"--flash-out", sim_.path("flash.bin")})) << sim_.error();
        // The raw image is left beside the HEX file as app.hex.bin; the tests compare the device's
        // memory with it. A failed assertion here or above ends SetUp, and the test body is then
        // not run.
        hex_ = makeHex(tmp_, "app.hex", 256, false);
        ASSERT_FALSE(hex_.empty());
        // Only a path so far: the file appears with a successful save, so tests can take its
        // absence as proof that a save was refused.
        job_ = tmp_.file("line.job");
    }

    // hex_ and job_ are read at the call, so a test may point hex_ at another file first. The
    // extra options go after a complete command line, so a refusal can be traced to them.
    FlashResult save(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = {
            "--save-job", job_, "-p", "COM" + std::to_string(sim_.port()), "-b", "115200",
            "-f",         hex_, "-s"};
        args.insert(args.end(), more.begin(), more.end());
        return runFlash(args, sim_.comDir());
    }

    // An empty `job` stands for the one save() wrote. Port, rate and firmware are not given here:
    // they have to come out of the job file.
    FlashResult runJob(const std::vector<std::string> &more = {}, const std::string &job = "")
    {
        std::vector<std::string> args = {"--job", job.empty() ? job_ : job};
        args.insert(args.end(), more.begin(), more.end());
        return runFlash(args, sim_.comDir());
    }

    // Nothing was sent to the simulated device.
    bool deviceUntouched() { return sim_.received().empty(); }

    SimProcess sim_;
    TempDir tmp_;
    std::string hex_;
    std::string job_;
};

TEST_F(FlashJob, ASavedJobProgramsTheImageAndContactsNoDeviceWhenSaved)
{
    const FlashResult saved = save({"--reset", "dtr", "--wait", "0"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    // Has to be checked before runJob(): the received bytes add up over the simulator's life and
    // are not cleared between runs.
    EXPECT_TRUE(deviceUntouched());
    const std::string text = readFile(job_);
    EXPECT_TRUE(contains(text, "[job]")) << text;
    EXPECT_TRUE(contains(text, "flash = \"" + hex_ + "\"")) << text;
    EXPECT_TRUE(contains(text, "flash-crc32 = \"0x")) << text;
    EXPECT_TRUE(contains(text, "reset = \"dtr\"")) << text;

    const FlashResult r = runJob();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The flasher can exit before the device has read the start command, so the memory is compared
    // only after this event.
    EXPECT_TRUE(sim_.waitForEvent("start-app", 5.0));
    const std::string image = readFile(hex_ + ".bin");
    // Compares only as many bytes as the image has, since the device's memory file may be longer;
    // a shorter one counts as different.
    EXPECT_EQ(readFile(sim_.path("flash.bin")).compare(0, image.size(), image), 0)
        << "flash image differs";
}

TEST_F(FlashJob, ARawBinaryWithItsCrcKeepsTheCrcThatInfoShows)
{
    const std::string bin = hex_ + ".bin@0x0";
    // Not through save(), which would put the HEX file on the command line with its own -f.
    ASSERT_EQ(runFlash({"--save-job", job_, "-p", "COM" + std::to_string(sim_.port()), "-f", bin,
                        "--crc32-at", "0x100", "-s"},
                       sim_.comDir())
                  .status,
              0);
    // The same image with the same --crc32-at, so the value --info prints can be held against the
    // one in the job.
    const FlashResult info =
        runFlash({"--no-settings", "--info", bin, "--crc32-at", "0x100"}, sim_.comDir());
    ASSERT_EQ(info.status, 0) << info.err;
    const size_t at = info.out.find("CRC-32 of image:");
    ASSERT_NE(at, std::string::npos) << info.out;
    // Ten characters are "0x" and eight hex digits. The search starts at the label, so an address
    // printed earlier is not taken for the CRC; without the assertion above, a missing label would
    // make substr throw.
    const std::string crc = info.out.substr(info.out.find("0x", at), 10);
    const std::string text = readFile(job_);
    EXPECT_TRUE(contains(text, "flash = \"" + bin + "\"")) << text;
    EXPECT_TRUE(contains(text, "crc32-at = \"0x100\"")) << text;
    EXPECT_TRUE(contains(text, "flash-crc32 = \"" + crc + "\"")) << text;

    const FlashResult r = runJob();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(sim_.waitForEvent("start-app", 5.0));
    const std::string image = readFile(hex_ + ".bin");
    EXPECT_EQ(readFile(sim_.path("flash.bin")).compare(0, image.size(), image), 0);
}

// The scheme is kept, the sequence is not: --save-job with --serial-start
// begins the counter file then, and a job run only ever goes on from it.
TEST_F(FlashJob, TheSerialNumberSchemeIsKeptAndItsSequenceNeverStartsOver)
{
    const std::string counter = tmp_.file("next.txt");
    const FlashResult saved = save({"--serial", "0x80:u32le", "--serial-file", counter,
                                    "--serial-start", "7", "--serial-overwrite", "--retries", "2"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_TRUE(
        contains(saved.err, "serial numbers start at 7 in the new counter file " + counter + "\n"))
        << saved.err;
    // Saving creates the counter file but uses up no number: it holds 7 until the run below
    // programs 7 and moves it to 8.
    EXPECT_EQ(readFile(counter), "7\n");
    const std::string text = readFile(job_);
    EXPECT_TRUE(contains(text, "serial-overwrite = \"1\"")) << text;
    EXPECT_TRUE(contains(text, "retries = \"2\"")) << text;
    EXPECT_FALSE(contains(text, "serial-start")) << text;
    EXPECT_TRUE(deviceUntouched());

    const FlashResult r = runJob();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(sim_.waitForEvent("start-app", 5.0));
    // 7 as u32le is 07 00 00 00. The explicit length 4 keeps the zero bytes, at the first of which
    // a plain literal would end.
    EXPECT_EQ(readFile(sim_.path("flash.bin")).substr(0x80, 4), std::string("\x07\0\0\0", 4));
    EXPECT_EQ(readFile(counter), "8\n");

    // The counter file gone: the job is refused before the port is opened,
    // and no counter file is made.
    ASSERT_EQ(std::remove(counter.c_str()), 0);
    // The first run has already sent bytes, so deviceUntouched() would be false here; an unchanged
    // count shows that the refused run added none.
    const size_t before = sim_.received().size();
    const FlashResult gone = runJob();
    EXPECT_EQ(gone.status, 3) << gone.err;
    EXPECT_TRUE(contains(gone.err, "the counter file " + counter +
                                       " does not exist: a serial sequence never starts over by "
                                       "itself; to start a new one deliberately"))
        << gone.err;
    EXPECT_EQ(sim_.received().size(), before);
    EXPECT_FALSE(std::ifstream(counter).good());

    // An older job that keeps serial-start still runs, from the counter file,
    // with a word about the key once.
    writeText(job_, readFile(job_) + "serial-start = \"7\"\n");
    // 42 differs from the 7 in the key, so the programmed number tells which of the two was used:
    // 2A 00 00 00 can only come from the counter file.
    writeText(counter, "42\n");
    const FlashResult older = runJob();
    EXPECT_EQ(older.status, 0) << older.err;
    const std::string notice = "serial-start is ignored: a job goes on from its counter file";
    EXPECT_TRUE(contains(older.err, notice)) << older.err;
    // The first and last occurrence are the same, so the notice appears once. Two failed searches
    // would be equal as well, which is why the line above checks that it is there.
    EXPECT_EQ(older.err.find(notice), older.err.rfind(notice)) << older.err;
    // The device's memory once it has been written again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The start-app event of the first run is already on record and cannot mark this one. The
    // bytes at 0x80 change from 07 to 2A instead, polled every 20 ms for up to 5 s.
    while (readFile(sim_.path("flash.bin")).substr(0x80, 4) != std::string("\x2A\0\0\0", 4) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile(sim_.path("flash.bin")).substr(0x80, 4), std::string("\x2A\0\0\0", 4));
    EXPECT_EQ(readFile(counter), "43\n");
    std::remove(counter.c_str());
    const FlashResult olderGone = runJob();
    // The job still holds serial-start = "7" here, and even so the key does not bring the counter
    // file back.
    EXPECT_EQ(olderGone.status, 3) << olderGone.err;
    EXPECT_FALSE(std::ifstream(counter).good());

    // Saved without a start and without its counter file: said at once.
    const FlashResult unstarted =
        save({"--serial", "0x80:u32le", "--serial-file", counter, "--serial-overwrite"});
    // Only a warning when saving, status 0; running a job whose counter file is missing ends with
    // 3.
    EXPECT_EQ(unstarted.status, 0) << unstarted.err;
    EXPECT_TRUE(contains(unstarted.err, "the job takes no serial number yet: the counter file " +
                                            counter + " does not exist"))
        << unstarted.err;
    EXPECT_FALSE(std::ifstream(counter).good());
}

TEST_F(FlashJob, SavingRefusesAFileItCannotReadAndOptionsAJobDoesNotKeep)
{
    hex_ = tmp_.file("missing.hex");
    const FlashResult unread = save();
    // Status 3 stands for a file that cannot be used, here and for changed firmware, a missing
    // counter or a bad job; 64 stands for options that are wrong.
    EXPECT_EQ(unread.status, 3) << unread.err;
    EXPECT_TRUE(contains(unread.err, hex_)) << unread.err;
    EXPECT_FALSE(std::ifstream(job_).good());

    // A readable file again, so the refusals below can come only from the options.
    hex_ = makeHex(tmp_, "app2.hex", 64, false);
    for (const char *option : {"--watch", "--no-settings"}) {
        SCOPED_TRACE(option);
        const FlashResult r = save({option});
        EXPECT_EQ(r.status, 64) << r.err;
        EXPECT_TRUE(contains(r.err, option)) << r.err;
    }
    const FlashResult noPort = runFlash({"--save-job", job_, "-f", hex_}, sim_.comDir());
    EXPECT_EQ(noPort.status, 64) << noPort.err;
    EXPECT_TRUE(contains(noPort.err, "--port")) << noPort.err;
    // Covers all the refusals above: none of them left a job file behind.
    EXPECT_FALSE(std::ifstream(job_).good());
    EXPECT_TRUE(deviceUntouched());
}

TEST_F(FlashJob, RelativePathsAreKeptAbsolute)
{
    // COM1 need not exist, as saving contacts no device; app.hex is the file SetUp made in tmp_.
    const std::vector<std::string> args = {"--save-job", "rel.job",   "-p",       "COM1",
                                           "-f",         "app.hex",   "--loop",   "--next",
                                           "answer",     "--log-csv", "units.csv"};
    std::string out;
    // The directory is changed in the child shell only, so the test process keeps its own and the
    // relative names resolve against tmp_.
    std::string command = "cd '" + tmp_.path() + "' && '" + korvex_test::flashBinary() + "'";
    for (const std::string &arg : args)
        command += " '" + arg + "'";
    ASSERT_EQ(korvex_test::commandOutput(command + " 2>&1", &out), 0) << out;
    const std::string text = readFile(tmp_.file("rel.job"));
    EXPECT_TRUE(contains(text, "flash = \"" + tmp_.file("app.hex") + "\"")) << text;
    EXPECT_TRUE(contains(text, "log-csv = \"" + tmp_.file("units.csv") + "\"")) << text;
    EXPECT_TRUE(contains(text, "port = \"COM1\"")) << text;
}

TEST_F(FlashJob, AChangedFirmwareFileIsRefusedAndTheDeviceUntouched)
{
    ASSERT_EQ(save().status, 0);
    // A valid HEX file, so the refusal is about the changed content and not the format: the bytes
    // 04 00 00 01 02 03 04 with the record type 00 add up to 0E, and the checksum F2 brings the
    // sum to 100.
    writeText(hex_, ":0400000001020304F2\r\n:00000001FF\r\n");
    const FlashResult r = runJob();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, job_)) << r.err;
    EXPECT_TRUE(contains(r.err, hex_ + " changed")) << r.err;
    EXPECT_TRUE(deviceUntouched());
}

TEST_F(FlashJob, OnlyOutputOptionsGoBesideTheJob)
{
    ASSERT_EQ(save().status, 0);
    struct Case {
        std::vector<std::string> extra;
        std::string named;
    };
    // `named` is the long name the message must use, even where the short option was given: -p is
    // reported as --port.
    const Case forbidden[] = {
        {{"-p", "COM9"}, "--port"},
        {{"-b", "9600"}, "--baud"},
        {{"-f", hex_}, "--flash"},
        {{"--settings", "/dev/null"}, "--settings"},
        {{"--no-settings"}, "--no-settings"},
        {{"--loop"}, "--loop"},
        {{"--wait", "10"}, "--wait"},
        {{"--save-job", tmp_.file("x.job")}, "--save-job"},
    };
    for (const Case &c : forbidden) {
        SCOPED_TRACE(c.named);
        const FlashResult r = runJob(c.extra);
        EXPECT_EQ(r.status, 64) << r.err;
        EXPECT_TRUE(contains(r.err, c.named)) << r.err;
    }
    // Must come before the allowed options, whose runs do program the device.
    EXPECT_TRUE(deviceUntouched());

    const std::vector<std::vector<std::string>> allowed = {
        {"-q"}, {"-v"}, {"-vv"}, {"--progress=json"}};
    for (const auto &extra : allowed) {
        SCOPED_TRACE(extra[0]);
        const FlashResult r = runJob(extra);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST_F(FlashJob, AJobFileThatCannotBeUsedIsNamedWithItsLine)
{
    ASSERT_EQ(save().status, 0);
    const std::string good = readFile(job_);
    const std::string port = "port = \"COM" + std::to_string(sim_.port()) + "\"\r\n";
    struct Case {
        const char *name;
        std::string text;
        std::string reason;
    };
    // The unknown section follows a whole saved job, so its reason is checked without a line
    // number; the empty file has no line to name.
    const Case cases[] = {
        {"unknown key", "[job]\r\n" + port + "colour = \"red\"\r\n",
         "line 3: unknown key 'colour'"},
        {"unknown section", good + "[extra]\r\n", "unknown section [extra]"},
        {"no section", port, "line 1: an item before the [job] section"},
        {"not an item", "[job]\r\nport\r\n", "line 2: not a 'key = value' line"},
        {"bad rate", "[job]\r\n" + port + "baud = \"12345\"\r\n", "line 3: '12345'"},
        {"bad switch", "[job]\r\n" + port + "loop = \"yes\"\r\n", "line 3: loop is a switch"},
        {"no CRC-32", "[job]\r\n" + port + "flash = \"" + hex_ + "\"\r\n",
         "line 3: no flash-crc32"},
        {"empty", "", "no [job] section"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp_.file("bad.job");
        writeText(path, c.text);
        const FlashResult r = runJob({}, path);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(contains(r.err, "job file " + path)) << r.err;
        EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
    }
    const FlashResult missing = runJob({}, tmp_.file("none.job"));
    EXPECT_EQ(missing.status, 3);
    EXPECT_TRUE(contains(missing.err, "none.job: the file does not exist")) << missing.err;
    const FlashResult directory = runJob({}, tmp_.path());
    EXPECT_EQ(directory.status, 3);
    EXPECT_TRUE(contains(directory.err, "is a directory")) << directory.err;
    // The bad jobs with a port item name the simulator's real port, so a run that went ahead in
    // spite of the error would show up here.
    EXPECT_TRUE(deviceUntouched());
}

}  // namespace
