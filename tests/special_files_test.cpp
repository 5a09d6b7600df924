// Files that are not what they should be: named pipes, devices, directories
// and huge files where the programs read, symbolic links and unwritable
// places where the GUI writes its settings. Every run has a time limit, so a
// program that blocks fails the test instead of hanging it.

#include "app_fixture.h"
#include "process_state.h"
#include "sim_process.h"
#include "state/config.h"
#include "state/controls.h"
#include "state/settings_file.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using korvex_test::SimProcess;

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string binDir()
{
    const char *dir = std::getenv("KORVEX_BIN_DIR");
    return dir != nullptr && *dir != '\0' ? dir : KORVEX_BIN_DIR;
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/korvex-files-XXXXXX";
        if (::mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, ignored);
        fs::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process with stdout and stderr in files of `dir`, ended with
// SIGKILL if it is still running when the object goes.
class Child {
public:
    Child(const TempDir &dir, std::vector<std::string> argv, std::function<void()> prepare = {},
          std::string comDir = "")
        : out_(dir.file("stdout.txt")), err_(dir.file("stderr.txt"))
    {
        if (comDir.empty())
            comDir = dir.path();  // no ports of the machine
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("KORVEX_COM_DIR", comDir.c_str(), 1);
            if (prepare)
                prepare();
            std::vector<char *> args;
            for (std::string &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status (128 + signal), or -1 while it still runs after timeoutS.
    int wait(double timeoutS)
    {
        const auto until = Clock::now() + std::chrono::duration<double>(timeoutS);
        while (pid_ > 0) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (Clock::now() >= until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

    // Waits until the program handles `signal` and has had a moment to reach
    // its event loop, then sends it.
    void signalWhenReady(int signal)
    {
        for (int i = 0; i < 200 && pid_ > 0 && !korvex_test::catchesSignal(pid_, signal); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // At rest in its event loop: a quit before the window is shown
        // writes no settings.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (pid_ > 0)
            korvex_test::waitUntilIdle(pid_);
        if (pid_ > 0)
            ::kill(pid_, signal);
    }

    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// What stands where a file should be.
struct Oddity {
    const char *name;
    std::function<void(const std::string &)> make;
    const char *words;  // what the programs say it is
};

const std::vector<Oddity> &oddities()
{
    static const std::vector<Oddity> list = {
        {"named pipe", [](const std::string &p) { ::mkfifo(p.c_str(), 0600); }, "is a named pipe"},
        {"endless device", [](const std::string &p) { fs::create_symlink("/dev/zero", p); },
         "is a device"},
        {"directory", [](const std::string &p) { fs::create_directory(p); }, "is a directory"},
    };
    return list;
}

// Settings files that are there but cannot be used: the readers refuse them
// (too large) or they are no text (NUL bytes). None holds a setting that is
// understood, so the defaults apply.
struct UnusableSettings {
    const char *name;
    std::string content;
    std::string words;  // what the programs say it is
    bool partlyRead;    // read by the line rules, not refused
};

// The text as Windows' editors save "Unicode": UTF-16 LE with a byte-order mark.
std::string utf16(const std::string &text)
{
    std::string out = "\xff\xfe";
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

std::vector<UnusableSettings> unusableSettings()
{
    std::string large = "[basic_configuration]\r\nselectedComPort = 5\r\n";
    large.resize(2 * 1024 * 1024, ';');
    return {
        {"file of 2 MiB", large, "is too large (2097152 bytes, at most 1048576)", false},
        {"UTF-16", utf16("[basic_configuration]\r\nselectedComPort = 5\r\n"),
         "is not a text file (it holds NUL bytes)", true},
        {"zeros left by a crash", std::string(4096, '\0'),
         "is not a text file (it holds NUL bytes)", true},
    };
}

// ---- korvex-flash ---------------------------------------------------------------------

TEST(FlashProgram, RefusesASettingsFileThatIsNoFile)
{
    std::vector<Oddity> cases = oddities();
    cases.push_back({"file of 2 MiB",
                     [](const std::string &p) {
                         std::string text = "[basic_configuration]\r\n";
                         text.resize(2 * 1024 * 1024, ';');
                         writeFile(p, text);
                     },
                     "is too large (2097152 bytes, at most 1048576)"});
    for (const Oddity &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string settings = dir.file("settings.ini");
        c.make(settings);
        Child flash(dir, {binDir() + "/korvex-flash", "-p", "9", "--settings", settings});
        EXPECT_EQ(flash.wait(10.0), 64) << "it does not end";
        EXPECT_TRUE(
            contains(flash.err(), "cannot read the settings file " + settings + ": it " + c.words))
            << flash.err();
    }
}

// Its own settings file (beside the program) that cannot be used is named with
// what is wrong; it is never written, so it stays as it is.
TEST(FlashProgram, TellsWhenItsSettingsFileCannotBeUsed)
{
    for (const UnusableSettings &c : unusableSettings()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::copy_file(binDir() + "/korvex-flash", dir.file("korvex-flash"));
        const std::string settings = dir.file("korvex_gui.ini");
        writeFile(settings, c.content);
        Child flash(dir, {dir.file("korvex-flash")});
        EXPECT_EQ(flash.wait(10.0), 64) << "no port: a usage error after the settings";
        const std::string used =
            c.partlyRead ? "only what could be read of it is used" : "the defaults are used";
        EXPECT_TRUE(contains(flash.err(), "korvex-flash: the settings file " + settings + " " +
                                              c.words + "; " + used + "\n"))
            << flash.err();
        EXPECT_EQ(readFile(settings), c.content);
        EXPECT_FALSE(fs::exists(settings + ".unreadable"));
    }
}

TEST(FlashProgram, RefusesAHexFileThatIsNoFileBeforeConnecting)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    for (const Oddity &c : oddities()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string hex = dir.file("firmware.hex");
        c.make(hex);
        Child flash(dir,
                    {binDir() + "/korvex-flash", "-p", "COM" + std::to_string(sim.port()), "-b",
                     "115200", "--settings", "/dev/null", "-f", hex},
                    {}, sim.comDir());
        // Files are checked before the port is touched.
        EXPECT_EQ(flash.wait(30.0), 3) << "it does not end";
        // Then what to do, on the same line.
        EXPECT_TRUE(contains(flash.err(), "korvex-flash: " + hex + ": " + c.words + ". Check "))
            << flash.err();
        EXPECT_FALSE(contains(flash.err(), "status: Connected!\n")) << flash.err();
        EXPECT_EQ(flash.out(), "");
    }
}

// ---- korvex_gui ---------------------------------------------------------------------------

// A copy of the program and its resource file in a directory of its own, so
// that its settings file is there.
class GuiFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        fs::copy_file(binDir() + "/korvex_gui", program());
        fs::copy_file(binDir() + "/korvex_gui.uir", dir_.file("korvex_gui.uir"));
    }
    std::string program() const { return dir_.file("korvex_gui"); }
    std::string ini() const { return dir_.file("korvex_gui.ini"); }

    TempDir dir_;
};

using test_files::kDefaultSettingsFile;

// The settings cannot be saved: a quit signal ends the program, and stderr
// says why (the box at exit is for an operator who closed the window).
void expectToldAtExit(Child &gui, const std::string &reason)
{
    gui.signalWhenReady(SIGTERM);
    EXPECT_EQ(gui.wait(10.0), 0);
    EXPECT_TRUE(contains(gui.err(), "korvex_gui: the settings could not be saved: " + reason +
                                        "; the changes of this session are lost\n"))
        << gui.err();
}

TEST_F(GuiFiles, ASettingsFileThatIsNoFileIsNeitherReadNorReplaced)
{
    for (const Oddity &c : oddities()) {
        SCOPED_TRACE(c.name);
        fs::remove(ini());
        c.make(ini());
        Child gui(dir_, {program()});
        std::string target = ini();
        if (std::string(c.name) == "endless device")
            target = "/dev/zero";
        expectToldAtExit(gui, target + " " + c.words);
        EXPECT_TRUE(contains(gui.err(), "korvex_gui: the settings file " + ini() + " " + c.words +
                                            "; the defaults are used\n"))
            << gui.err();
        EXPECT_FALSE(fs::is_regular_file(ini()));
        fs::remove(ini());
    }
}

TEST_F(GuiFiles, AReadOnlyFolderKeepsTheOldFileAndTheOperatorIsTold)
{
    writeFile(ini(), "[basic_configuration]\r\nselectedComPort = 3\r\n");
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    ::chmod(ini().c_str(), 0666);  // the file itself could be written
    // As a user without root's right to write anywhere.
    Child gui(dir_, {program()}, [] {
        ::setenv("HOME", "/tmp", 1);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(126);
    });
    expectToldAtExit(gui, "the folder " + dir_.path() + " is not writable (Permission denied)");
    EXPECT_EQ(readFile(ini()), "[basic_configuration]\r\nselectedComPort = 3\r\n");
}

TEST_F(GuiFiles, ALinkedSettingsFileStaysALinkAndItsTargetIsWritten)
{
    TempDir elsewhere;
    const std::string real = elsewhere.file("bench.ini");
    writeFile(real, "[basic_configuration]\r\nselectedComPort = 4\r\n");
    fs::create_symlink(real, ini());
    Child gui(dir_, {program()});
    gui.signalWhenReady(SIGTERM);
    ASSERT_EQ(gui.wait(10.0), 0);
    EXPECT_TRUE(fs::is_symlink(ini()));
    EXPECT_EQ(fs::read_symlink(ini()), real);
    std::string expected = kDefaultSettingsFile;
    expected.replace(expected.find("selectedComPort = 0"), 19, "selectedComPort = 4");
    EXPECT_EQ(readFile(real), expected);
    EXPECT_EQ(std::vector<fs::path>{real},
              std::vector<fs::path>(fs::directory_iterator(elsewhere.path()), {}));
}

// A settings file that cannot be used is said so at start-up, and at the end
// it is kept beside itself (an older copy replaced) before the settings of
// the session take its place.
TEST_F(GuiFiles, ASettingsFileThatCannotBeUsedIsKeptAsUnreadable)
{
    const std::string copy = ini() + ".unreadable";
    for (const UnusableSettings &c : unusableSettings()) {
        SCOPED_TRACE(c.name);
        writeFile(ini(), c.content);
        writeFile(copy, "an older copy");
        Child gui(dir_, {program()});
        gui.signalWhenReady(SIGTERM);
        ASSERT_EQ(gui.wait(10.0), 0);
        const std::string used =
            c.partlyRead ? "only what could be read of it is used" : "the defaults are used";
        EXPECT_TRUE(contains(gui.err(), "korvex_gui: the settings file " + ini() + " " + c.words +
                                            "; " + used + ", and the file is kept as " + copy +
                                            " when the program ends\n"))
            << gui.err();
        EXPECT_TRUE(readFile(copy) == c.content) << "the copy differs from the file";
        EXPECT_EQ(readFile(ini()), kDefaultSettingsFile);
    }
}

// Where it cannot be kept, the file stays as it is and the session's settings
// are not saved.
TEST_F(GuiFiles, ASettingsFileThatCannotBeKeptIsNotReplaced)
{
    const std::string copy = ini() + ".unreadable";
    const std::string content = unusableSettings().at(1).content;
    writeFile(ini(), content);
    fs::create_directory(copy);
    Child gui(dir_, {program()});
    expectToldAtExit(gui, "the settings file that could not be read was not kept as " + copy +
                              ": " + copy + " is a directory");
    EXPECT_TRUE(readFile(ini()) == content) << "the file was changed";
}

TEST_F(GuiFiles, AResourceFileThatIsNoFileEndsTheProgramWithWhatItIs)
{
    for (const Oddity &c : oddities()) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_.file("korvex_gui.uir"));
        c.make(dir_.file("korvex_gui.uir"));
        Child gui(dir_, {program()});
        EXPECT_EQ(gui.wait(10.0), 1) << "it does not end, or ends as if it had run";
        EXPECT_TRUE(contains(gui.err(), "korvex_gui.uir: " + std::string(c.words) + "\n"))
            << gui.err();
        EXPECT_FALSE(fs::exists(ini())) << "settings are written only after a normal run";
        fs::remove(dir_.file("korvex_gui.uir"));
    }
}

// ---- The wait after the pre-string -----------------------------------------------------------

class PreStringWait : public AppFixture {};

TEST_F(PreStringWait, TheWaitUsedIsTheOneTheFieldShows)
{
    TempDir dir;
    const struct {
        const char *stored;
        int used;
    } cases[] = {{"100000", 60000}, {"60001", 60000}, {"60000", 60000},  {"1500", 1500},
                 {"0", 0},          {"-1", 0},        {"-2147483648", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        setConfigDefaults();
        writeFile(dir.file("korvex_gui.ini"),
                  std::string("[basic_configuration]\r\nmilliseconds = ") + c.stored + "\r\n");
        ASSERT_EQ(readSettingsFile(dir.file("korvex_gui.ini").c_str()), 0);
        discardSettingsFile();
        prepare();
        EXPECT_EQ(config.milliseconds, c.used);
        EXPECT_EQ(intValue(TABPAGE_PRESTRING_WAIT), config.milliseconds);
    }
}

}  // namespace
