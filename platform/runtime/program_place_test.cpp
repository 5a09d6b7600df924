// Where the programs find their files: the settings file beside a portable
// program or in the user's configuration folder for an installed one, the
// resource file beside the program or in the installed data folder, program
// folders of any length, and start-up failures that end with a failure status.

#include "paths.h"
#include "process_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Tests the choice of folders in two layers. The Scratch tests call the path functions directly on
// a temporary tree, with EnvOverride putting changed variables back afterwards. The Installed
// tests copy the built programs into such a tree, start them through runProgram and judge them by
// exit status, captured output and the files they leave behind. Child processes get their
// variables from a map, so the test process keeps its own environment.
const char SETTINGS[] = "korvex_gui.ini";
const char RESOURCE[] = "korvex_gui.uir";

std::string readFile(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, so a check for expected text then
    // fails instead of throwing.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a program is started on it.
    std::ofstream(path, std::ios::binary) << text;
}

// Sets or clears environment variables for the life of the object.
class EnvOverride {
public:
    void set(const char *name, const char *value)
    {
        // Only the first change of a name saves the old value; a second set in the same test would
        // otherwise save the test's own value as the one to restore.
        if (!saved_.count(name)) {
            const char *old = std::getenv(name);
            saved_[name] =
                old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Runs on early returns as well, so a failed ASSERT does not leak variables into later tests.
    ~EnvOverride()
    {
        for (const auto &entry : saved_) {
            if (entry.second.first)
                setenv(entry.first.c_str(), entry.second.second.c_str(), 1);
            else
                unsetenv(entry.first.c_str());
        }
    }

private:
    // The flag tells a variable that was unset from one that was set to an empty string, as the
    // two are restored differently.
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

// Gives each test an empty folder of its own, removed with its contents afterwards, so that files
// left by one test cannot make another's program folder look portable.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/korvex-place-XXXXXX";
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array,
        // and root_ is taken from it afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        // The overload with an error code does not throw, so a failed clean-up does not turn into
        // a test failure.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string make(const std::string &relative)
    {
        const std::string path = root_ + "/" + relative;
        // Creates missing parents as well and accepts a folder that is already there, so tests may
        // call make twice for the same path.
        fs::create_directories(path);
        return path;
    }

    std::string root_;
};

// ---- The choice of place ------------------------------------------------------------

TEST_F(Scratch, SettingsFileStaysBesideAPortableProgramAndGoesHomeForAnInstalledOne)
{
    EnvOverride env;
    const std::string home = make("home");
    const std::string xdg = make("xdg");
    // One row of the table: what lies beside the program and in the share folder, how the variable
    // is set, and which path must come out.
    struct Case {
        const char *what;
        std::vector<std::string> besideProgram;  // files in <prefix>/bin
        bool dataInShare;                        // the resource in <prefix>/share/korvex
        const char *xdgConfigHome;               // nullptr: unset
        std::string expected;                    // relative to root_
    };
    const Case cases[] = {
        {"resource beside", {RESOURCE}, false, "XDG", "p/bin/korvex_gui.ini"},
        {"settings beside", {SETTINGS}, true, "XDG", "p/bin/korvex_gui.ini"},
        {"both beside", {RESOURCE, SETTINGS}, true, nullptr, "p/bin/korvex_gui.ini"},
        {"installed", {}, true, "XDG", "xdg/korvex/korvex_gui.ini"},
        {"installed, variable unset", {}, true, nullptr, "home/.config/korvex/korvex_gui.ini"},
        {"installed, variable empty", {}, true, "", "home/.config/korvex/korvex_gui.ini"},
        {"installed, relative variable", {}, true, "rel/cfg", "home/.config/korvex/korvex_gui.ini"},
        {"nothing anywhere", {}, false, "XDG", "xdg/korvex/korvex_gui.ini"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // Each case starts from an empty prefix; a resource file left in bin by the case before
        // would make an installed layout look portable.
        fs::remove_all(root_ + "/p", ignored);
        const std::string bin = make("p/bin");
        for (const std::string &name : c.besideProgram)
            writeFile(bin + "/" + name, "");
        if (c.dataInShare)
            writeFile(make("p/share/korvex") + "/" + RESOURCE, "");
        env.set("HOME", home.c_str());
        // The word XDG in the table stands for the scratch folder's absolute path, known only at
        // run time. Other values pass through as written, so "rel/cfg" stays relative and must be
        // ignored in favour of HOME.
        const std::string xdgValue = c.xdgConfigHome && std::string(c.xdgConfigHome) == "XDG"
                                         ? xdg
                                         : std::string(c.xdgConfigHome ? c.xdgConfigHome : "");
        // A null pointer unsets the variable while "" sets it to an empty value; both must lead to
        // ~/.config.
        env.set("XDG_CONFIG_HOME", c.xdgConfigHome ? xdgValue.c_str() : nullptr);
        std::string reason;
        EXPECT_EQ(SettingsFilePathFor(bin, SETTINGS, RESOURCE, &reason), root_ + "/" + c.expected);
        // The reason is written on failure only, so it must still be empty here.
        EXPECT_EQ(reason, "");
    }
}

TEST_F(Scratch, ADanglingSettingsLinkBesideTheProgramStillMarksItPortable)
{
    const std::string bin = make("bin");
    // The target's folder does not exist. A check that followed the link would find nothing and
    // send the settings to the user's folder.
    fs::create_symlink(root_ + "/elsewhere/korvex_gui.ini", bin + "/" + SETTINGS);
    EXPECT_EQ(SettingsFilePathFor(bin, SETTINGS, RESOURCE, nullptr), bin + "/" + SETTINGS);
}

TEST_F(Scratch, NoPlaceIsNamedWhenNeitherProgramFolderNorHomeIsKnown)
{
    // With both variables gone UserSettingsDirectory returns an empty string, and the empty bin
    // folder gives no reason to stay beside the program. The second call fails earlier, on the
    // empty program folder.
    EnvOverride env;
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("HOME", nullptr);
    std::string reason;
    EXPECT_EQ(SettingsFilePathFor(make("bin"), SETTINGS, RESOURCE, &reason), "");
    EXPECT_NE(reason, "");
    // Cleared so that the text of the first failure cannot satisfy the check on the second.
    reason.clear();
    EXPECT_EQ(SettingsFilePathFor("", SETTINGS, RESOURCE, &reason), "");
    EXPECT_NE(reason, "");
}

TEST_F(Scratch, TheSettingsFolderIsMadePrivateAndAFileInTheWayIsReported)
{
    // Only root_ exists so far, so a, b and korvex must be made one after the other.
    const std::string file = root_ + "/a/b/korvex/korvex_gui.ini";
    std::string reason;
    ASSERT_EQ(MakeFolderFor(file, &reason), 0) << reason;
    struct stat st {};
    ASSERT_EQ(stat((root_ + "/a/b/korvex").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mode given to mkdir is 0700, and nothing may be open to the group or to others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(MakeFolderFor(file, &reason), 0) << "an existing folder is fine";

    writeFile(root_ + "/plain", "x");
    // For "plain" itself mkdir answers EEXIST and the walk goes on; the next step, plain/korvex,
    // fails because its parent is a file. The message names that longer path, which contains the
    // one searched for.
    EXPECT_EQ(MakeFolderFor(root_ + "/plain/korvex/korvex_gui.ini", &reason), -1);
    EXPECT_NE(reason.find(root_ + "/plain"), std::string::npos) << reason;
}

TEST(ProgramDirectory, IsTheFolderOfThisTestProgram)
{
    char self[4096] = "";
    // readlink adds no terminator, so the string below is built from the count n.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(ProgramDirectory(), fs::path(std::string(self, n)).parent_path().string());
    // This is worked out from the text alone; /opt/k need not exist.
    EXPECT_EQ(InstalledDataDirectory("/opt/k/bin"), "/opt/k/share/korvex");
}

// ---- The programs as processes ---------------------------------------------------------

struct ProcessRun {
    // Stays -1 when the time limit ends the run, so a hang cannot be mistaken for an exit. A
    // program killed by SIGTERM's default action would show 143, that is 128 + 15.
    int status = -1;  // exit status, 128 + signal, -1: did not end
    std::string err;
    std::string out;
};

// Runs `program` in `cwd` with `env` changes (empty value: unset); when
// `quitAfterS` > 0 sends SIGTERM (a clean quit of the GUI) that long after
// the program catches it, so that a slow start never meets the default action.
ProcessRun runProgram(const std::string &program, const std::vector<std::string> &args,
                      const std::string &cwd, const std::map<std::string, std::string> &env,
                      double quitAfterS, const std::string &scratch)
{
    // The names are the same for each run in a test, and a new run empties the files, so the
    // output is read into the result before returning.
    const std::string errPath = scratch + "/stderr.txt";
    const std::string outPath = scratch + "/stdout.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        // Done after the fork, so the changes reach the child alone.
        for (const auto &e : env) {
            if (e.second.empty())
                unsetenv(e.first.c_str());
            else
                setenv(e.first.c_str(), e.second.c_str(), 1);
        }
        // _exit leaves without running the test program's exit handlers or flushing its copied
        // buffers. 126 means that the set-up failed, and 127 below that the program could not be
        // started.
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        if (!freopen(errPath.c_str(), "w", stderr) || !freopen(outPath.c_str(), "w", stdout))
            _exit(126);
        std::vector<char *> argv;
        // execv wants pointers to writable characters, so the strings are copied. The copies must
        // stay alive and unchanged in number once their addresses are in argv.
        std::string name = program;
        argv.push_back(name.data());
        std::vector<std::string> copies = args;
        for (std::string &a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ProcessRun run;
    int raw = 0;
    const auto start = std::chrono::steady_clock::now();
    bool signalled = false;
    for (;;) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // WNOHANG returns at once while the child runs, which leaves the loop free to send the
        // signal and to watch the time.
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        // With quitAfterS at 0 no signal is sent, and the program has to end by itself. The flag
        // keeps the signal to a single one.
        if (quitAfterS > 0 && !signalled && korvex_test::catchesSignal(pid, SIGTERM)) {
            // A quit before the window is shown writes no settings: the
            // program must have come to rest in its event loop.
            std::this_thread::sleep_for(std::chrono::duration<double>(quitAfterS));
            korvex_test::waitUntilIdle(pid);
            kill(pid, SIGTERM);
            signalled = true;
        }
        // The limit counts from the start of the process: 30.5 seconds for a run with 0.5, and 30
        // for one without a signal.
        if (elapsed > quitAfterS + 30.0) {
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombie remains; its status is deliberately not
            // stored.
            waitpid(pid, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.err = readFile(errPath);
    run.out = readFile(outPath);
    return run;
}

// A prefix with bin/ and share/korvex/ laid out as an installation has it.
class Installed : public Scratch {
protected:
    void SetUp() override
    {
        // Must come first, because make builds its paths on root_.
        Scratch::SetUp();
        bin_ = make("prefix/bin");
        data_ = make("prefix/share/korvex");
        home_ = make("home");
        work_ = make("work");
        const std::string built = KORVEX_BIN_DIR;
        // Copied rather than linked: /proc/self/exe names the resolved file, so a symbolic link
        // would lead the program back to the build folder.
        fs::copy_file(built + "/korvex_gui", bin_ + "/korvex_gui");
        fs::copy_file(built + "/korvex-flash", bin_ + "/korvex-flash");
        // Goes into the share folder and not into bin, where its presence would mark the program
        // as portable.
        fs::copy_file(built + "/" + RESOURCE, data_ + "/" + RESOURCE);
    }

    std::map<std::string, std::string> env() const
    {
        // Offscreen lets Qt run without a display. HOME points into the scratch tree, which keeps
        // the user's real settings out of the test, and the empty XDG_CONFIG_HOME is unset by
        // runProgram.
        return {{"QT_QPA_PLATFORM", "offscreen"},
                {"HOME", home_},
                {"XDG_CONFIG_HOME", ""},
                {"KORVEX_COM_DIR", work_}};
    }

    std::string bin_, data_, home_, work_;
};

TEST_F(Installed, TheGuiKeepsItsSettingsInTheUsersConfigurationFolderNeverInBin)
{
    std::map<std::string, std::string> vars = env();
    // The program gets SIGTERM half a second after it starts to catch it; status 0 then shows that
    // it quit in order.
    const ProcessRun home = runProgram(bin_ + "/korvex_gui", {}, work_, vars, 0.5, root_);
    EXPECT_EQ(home.status, 0) << home.err;
    // The test made the home folder but not .config/korvex, so the program must have created the
    // folders as well as the file.
    EXPECT_NE(readFile(home_ + "/.config/korvex/korvex_gui.ini").find("[basic_configuration]"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(bin_ + "/" + SETTINGS));
    // The working directory is checked too, since a relative settings path would end up there.
    EXPECT_FALSE(fs::exists(work_ + "/" + SETTINGS));

    // $XDG_CONFIG_HOME wins over ~/.config, and what is stored there is read.
    vars["XDG_CONFIG_HOME"] = make("xdg");
    make("xdg/korvex");
    // Both values must still be in the file after a run, which a save of plain defaults would not
    // leave in place.
    writeFile(root_ + "/xdg/korvex/korvex_gui.ini",
              "[basic_configuration]\nselectedBaudrate = 57600\nmilliseconds = 1234\n");
    const ProcessRun xdg = runProgram(bin_ + "/korvex_gui", {}, work_, vars, 0.5, root_);
    EXPECT_EQ(xdg.status, 0) << xdg.err;
    const std::string kept = readFile(root_ + "/xdg/korvex/korvex_gui.ini");
    EXPECT_NE(kept.find("selectedBaudrate = 57600"), std::string::npos) << kept;
    EXPECT_NE(kept.find("milliseconds = 1234"), std::string::npos) << kept;
    EXPECT_FALSE(fs::exists(bin_ + "/" + SETTINGS));
}

TEST_F(Installed, ASettingsFolderThatCannotBeMadeIsReportedAndNothingLandsInBin)
{
    std::map<std::string, std::string> vars = env();
    // A file stands where the configuration folder should be, so making korvex inside it fails.
    // The message names not-a-folder/korvex, and the search below matches its beginning.
    writeFile(root_ + "/not-a-folder", "");
    vars["XDG_CONFIG_HOME"] = root_ + "/not-a-folder";
    const ProcessRun run = runProgram(bin_ + "/korvex_gui", {}, work_, vars, 0.5, root_);
    // Settings that cannot be kept are reported on stderr, but the program still ends normally.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("cannot make the folder " + root_ + "/not-a-folder"), std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(bin_ + "/" + SETTINGS));
    EXPECT_FALSE(fs::exists(work_ + "/" + SETTINGS));
}

TEST_F(Installed, KorvexFlashReadsTheSameFileSaysWhichAndCanIgnoreIt)
{
    // env() leaves XDG_CONFIG_HOME unset, so this is the path that the program works out from
    // HOME.
    const std::string ini = make("home/.config/korvex") + "/korvex_gui.ini";
    writeFile(ini, "[basic_configuration]\nselectedComPort = 7\n");
    const ProcessRun used = runProgram(bin_ + "/korvex-flash", {}, work_, env(), 0, root_);
    EXPECT_EQ(used.status, 1) << used.err;  // COM7 is no port here
    EXPECT_NE(used.err.find("korvex-flash: settings from " + ini + "\n"), std::string::npos)
        << used.err;
    // The port number exists only in the settings file, so its appearance in the output proves
    // that the file was read.
    EXPECT_NE(used.out.find("COM7"), std::string::npos) << used.out;

    const ProcessRun ignored =
        runProgram(bin_ + "/korvex-flash", {"--no-settings"}, work_, env(), 0, root_);
    // Without the file no port is known, and the status is 64 instead of the 1 that an unusable
    // port gives.
    EXPECT_EQ(ignored.status, 64) << ignored.err;
    EXPECT_EQ(ignored.err.find("settings from"), std::string::npos) << ignored.err;
    EXPECT_NE(ignored.err.find("no port given"), std::string::npos) << ignored.err;

    // The two options contradict each other and are refused together, although the named file does
    // contain a port.
    const ProcessRun both = runProgram(bin_ + "/korvex-flash", {"--no-settings", "--settings", ini},
                                       work_, env(), 0, root_);
    EXPECT_EQ(both.status, 64) << both.err;
}

// A program folder longer than any fixed path buffer: its own files are used,
// never those of the working directory.
TEST_F(Installed, AProgramInAVeryLongFolderUsesItsOwnFiles)
{
    // Each piece adds 42 characters, so the length ends between 1200 and 1241. That is beyond
    // MAX_PATHNAME_LEN and beyond the 1024 bytes that ProgramDirectory starts with, so its buffer
    // has to grow, while each single folder name stays short enough for the file system.
    std::string deep = root_ + "/portable";
    while (deep.size() < 1200)
        deep += "/a-rather-long-folder-name-for-the-program";
    fs::create_directories(deep);
    const std::string built = KORVEX_BIN_DIR;
    fs::copy_file(built + "/korvex_gui", deep + "/korvex_gui");
    fs::copy_file(built + "/korvex-flash", deep + "/korvex-flash");
    // The resource beside the program makes this a portable folder, so the settings belong here
    // and not in the home folder.
    fs::copy_file(built + "/" + RESOURCE, deep + "/" + RESOURCE);
    // The working directory looks like a program folder of its own.
    fs::copy_file(built + "/" + RESOURCE, work_ + "/" + RESOURCE);
    // A decoy with port 9: a program that fell back to its working directory would read or rewrite
    // this file.
    writeFile(work_ + "/" + SETTINGS, "[basic_configuration]\nselectedComPort = 9\n");

    const ProcessRun gui = runProgram(deep + "/korvex_gui", {}, work_, env(), 0.5, root_);
    EXPECT_EQ(gui.status, 0) << gui.err;
    // No settings file was put into the long folder, so this text can only come from the program's
    // own save.
    EXPECT_NE(readFile(deep + "/" + SETTINGS).find("[basic_configuration]"), std::string::npos);
    // Compared as a whole, so even a rewrite that kept the port would be noticed.
    EXPECT_EQ(readFile(work_ + "/" + SETTINGS), "[basic_configuration]\nselectedComPort = 9\n");

    // Port 5 differs from the decoy's 9, so the output tells which of the two files was read.
    writeFile(deep + "/" + SETTINGS, "[basic_configuration]\nselectedComPort = 5\n");
    const ProcessRun flash = runProgram(deep + "/korvex-flash", {}, work_, env(), 0, root_);
    EXPECT_NE(flash.err.find("settings from " + deep + "/" + SETTINGS), std::string::npos)
        << flash.err;
    EXPECT_NE(flash.out.find("COM5"), std::string::npos) << flash.out;
}

// Each way the window program cannot start ends with its own message and a
// failure status (a box too where windows are shown).
TEST_F(Installed, StartUpFailuresEndWithAMessageAndAFailureStatus)
{
    struct Case {
        const char *what;
        // Three meanings: a null pointer leaves no resource file, an empty string installs the
        // real one, and other text is written as the file's content.
        const char *resource;  // nullptr: none anywhere
        std::map<std::string, std::string> env;
        const char *message;
    };
    // The first two rows fail on the resource file. The other two have a good resource but no
    // usable display, so they must get as far as starting the user interface.
    const Case cases[] = {
        {"no resource file", nullptr, {}, "korvex_gui.uir"},
        {"broken resource file", "{ not json", {}, "korvex_gui.uir"},
        {"no such display",
         "",
         {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", ""}},
         "cannot start the user interface"},
        {"no display at all",
         "",
         {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
         "cannot start the user interface"},
    };
    const std::string built = KORVEX_BIN_DIR;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // Removes the file that SetUp or the case before put there; copy_file refuses to overwrite
        // an existing one.
        fs::remove(data_ + "/" + RESOURCE, ignored);
        if (c.resource && *c.resource)
            writeFile(data_ + "/" + RESOURCE, c.resource);
        else if (c.resource)
            fs::copy_file(built + "/" + RESOURCE, data_ + "/" + RESOURCE);
        std::map<std::string, std::string> vars = env();
        // Values of the case replace the common ones. The empty QT_QPA_PLATFORM is unset by
        // runProgram, as offscreen would let the program start without any display.
        for (const auto &e : c.env)
            vars[e.first] = e.second;
        // No signal is sent, so a program that started after all would run into the time limit and
        // show -1 instead of 1.
        const ProcessRun run = runProgram(bin_ + "/korvex_gui", {}, work_, vars, 0, root_);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("korvex_gui: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // A start that fails must not leave a settings file behind.
        EXPECT_FALSE(fs::exists(home_ + "/.config/korvex/" + SETTINGS)) << "nothing was shown";
    }
}

}  // namespace
