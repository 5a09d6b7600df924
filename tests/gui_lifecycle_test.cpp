// korvex_gui as a process: start-up, the quit signals, and the settings file
// it reads and writes beside itself.

#include <gtest/gtest.h>

#include "process_state.h"
#include "test_files.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the process has a handler for the signal (SigCgt of its status).
// A copy of the program and its resource file in a directory of its own, so
// that the settings file it writes beside itself lands there.
class GuiProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/korvex-gui-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::string bin = KORVEX_BIN_DIR;
        ASSERT_EQ(
            std::system(("cp '" + bin + "/korvex_gui' '" + bin + "/korvex_gui.uir' '" + dir_ + "/'")
                            .c_str()),
            0);
    }

    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string ini() const { return dir_ + "/korvex_gui.ini"; }

    // Starts the program, lets it come up, sends `signal`, and returns its
    // exit status (or -1 when it did not end within a few seconds).
    int runAndSignal(int signal, std::string *errors = nullptr)
    {
        const std::string errPath = dir_ + "/stderr.txt";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("KORVEX_COM_DIR", dir_.c_str(), 1);  // no ports of the machine
            freopen(errPath.c_str(), "w", stderr);
            execl((dir_ + "/korvex_gui").c_str(), "korvex_gui", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Signal it once it catches the quit signals (a slow start under a
        // sanitizer must not meet the default action), and has come to rest
        // in its event loop: a quit before the window is shown writes nothing.
        for (int i = 0; i < 200 && !korvex_test::catchesSignal(pid, signal); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        korvex_test::waitUntilIdle(pid);
        kill(pid, signal);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                if (errors)
                    *errors = readFile(errPath);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }

    // Starts the program with `signal` blocked and already pending, as a
    // quit that comes at the very start: it arrives when the program sets up
    // its quit handling. The exit status, or -1 when it did not end.
    int signalDuringStartUp(int signal)
    {
        pid_t pid = fork();
        if (pid == 0) {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, signal);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
            raise(signal);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("KORVEX_COM_DIR", dir_.c_str(), 1);
            freopen("/dev/null", "w", stderr);
            execl((dir_ + "/korvex_gui").c_str(), "korvex_gui", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }

    std::string dir_;
};

using test_files::kDefaultSettingsFile;

TEST_F(GuiProcess, EachQuitSignalEndsTheProgramAndWritesTheSettings)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        std::remove(ini().c_str());
        EXPECT_EQ(runAndSignal(signal), 0) << strsignal(signal);
        EXPECT_EQ(readFile(ini()), kDefaultSettingsFile) << strsignal(signal);
    }
}

TEST_F(GuiProcess, AHandEditedSettingsFileSurvivesARun)
{
    std::ofstream(ini(), std::ios::binary) << "; bench 3\n"
                                           << "\n"
                                           << "[Basic_Configuration]\n"
                                           << "SELECTEDCOMPORT=4\n"
                                           << "selectedBaudrate = 0x4B00\n"
                                           << "; the programmer's own key\n"
                                           << "operator = \"ann\"\n"
                                           << "preString = \"boot\\r\"\n"
                                           << "flagPreStringIsHex = 1\n"
                                           << "flagSendPreString = 1\n"
                                           << "milliseconds = \"1500\"\n"
                                           << "[other]\n"
                                           << "x=1\n";
    EXPECT_EQ(runAndSignal(SIGTERM), 0);
    EXPECT_EQ(readFile(ini()), "; bench 3\r\n"
                               "\r\n"
                               "[Basic_Configuration]\r\n"
                               "flagNonStandardBaudrates = 0\r\n"
                               "flagPreStringIsAscii = 1\r\n"
                               "flagPreStringIsHex = 1\r\n"
                               "flagRS485 = 0\r\n"
                               "flagSendPreString = 1\r\n"
                               "milliseconds = 1500\r\n"
                               "; the programmer's own key\r\n"
                               "operator = \"ann\"\r\n"
                               "pathToEepromHexfile = \"\"\r\n"
                               "pathToFlashHexfile = \"\"\r\n"
                               "preString = \"boot\\r\"\r\n"
                               "selectedBaudrate = 19200\r\n"
                               "selectedComPort = 4\r\n"
                               "\r\n"
                               "[other]\r\n"
                               "x = 1\r\n"
                               "\r\n");
}

// The window's own options come back from a restart as they were: a value
// it can use and one it cannot (named on stderr, ignored, and kept).
TEST_F(GuiProcess, TheOptionsSectionSurvivesARestart)
{
    const std::string options = "[korvex_options]\r\n"
                                "crc32Overwrite = 1\r\n"
                                "flashBinaryAddress = \"0x4000\"\r\n"
                                "flashCrc32At = \"0x1FFFC\"\r\n"
                                "reset = \"D1R0,W100,X9\"\r\n"
                                "\r\n";
    std::ofstream(ini(), std::ios::binary) << kDefaultSettingsFile << options;
    for (int run = 0; run < 2; ++run) {
        std::string errors;
        EXPECT_EQ(runAndSignal(SIGTERM, &errors), 0);
        EXPECT_EQ(readFile(ini()), std::string(kDefaultSettingsFile) + options) << "run " << run;
        EXPECT_NE(errors.find("korvex_gui: the settings file " + ini() +
                              ": Reset: 'D1R0,W100,X9' is not dtr, rts, dtr-rts or steps like "),
                  std::string::npos)
            << errors;
    }
}

TEST_F(GuiProcess, AQuitDuringStartUpEndsCleanlyWithoutWritingSettings)
{
    // Not in the form the program writes: a write would show.
    const std::string settings = "[basic_configuration]\nselectedComPort=4\nmilliseconds=700\n";
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGTERM, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        std::ofstream(ini(), std::ios::binary) << settings;
        EXPECT_EQ(signalDuringStartUp(signal), 0);
        EXPECT_EQ(readFile(ini()), settings);
    }
}

// A pre-string too long for the hex form is shown as text, but the stored
// form is the operator's: a run (ended while the box that explains it is
// still open) writes it back unchanged.
TEST_F(GuiProcess, APreStringTooLongForTheHexFormKeepsItsStoredForm)
{
    // 600 bytes, stored as the settings file stores long texts: 80 a line.
    std::ofstream file(ini(), std::ios::binary);
    file << "[basic_configuration]\n";
    for (int line = 1; line <= 8; ++line)
        file << "preString Line000" << line << " = \"" << std::string(line < 8 ? 80 : 40, 'x')
             << "\"\n";
    file << "flagPreStringIsAscii = 0\n"
         << "flagPreStringIsHex = 1\n";
    file.close();
    EXPECT_EQ(runAndSignal(SIGTERM), 0);
    // The quit may come while the box still holds up start-up (nothing is
    // written then) or after (the settings are written): the form stays.
    const std::string written = readFile(ini());
    EXPECT_TRUE(std::regex_search(written, std::regex("flagPreStringIsAscii = 0\r?\n"))) << written;
    EXPECT_TRUE(std::regex_search(written, std::regex("flagPreStringIsHex = 1\r?\n"))) << written;
    EXPECT_TRUE(std::regex_search(written, std::regex("preString Line0008 = \"x{40}\"\r?\n")))
        << written;
}

TEST_F(GuiProcess, ABrokenResourceFileEndsTheProgramWithoutWritingSettings)
{
    std::ofstream(dir_ + "/korvex_gui.uir") << "{\"panels\": [ {\"id\": 3,, } ]}";
    std::string errors;
    EXPECT_EQ(runAndSignal(SIGTERM, &errors), 1) << "a failed start is a failure";
    EXPECT_NE(errors.find("korvex_gui.uir:1:"), std::string::npos) << errors;
    EXPECT_FALSE(std::ifstream(ini()).good()) << "settings are written only after a normal run";
}

}  // namespace
