/*
 * Drives PostgreSQL's own command-line programs to keep one private cluster. The first start()
 * makes the folder, runs initdb and creates the database; later calls only start the server on the
 * same data, since stop() leaves the folder in place. Programs run through run(), which waits for
 * the end and leaves the reason of a failure in error_. initialised_ and running_ decide which
 * steps are still due.
 */
#include "pg_cluster.h"

#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace korvex_test {

namespace {

// Any number will do: the socket lives in a folder of its own and no TCP
// address is listened on.
constexpr int CLUSTER_PORT = 54329;
const char *const SERVER_ACCOUNT = "postgres";

std::string newestServerBin()
{
    glob_t found{};
    std::string best;
    if (::glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &found) == 0) {
        // The version is compared as a number: the prefix is 20 characters long, so atoi reads 15
        // from "15/bin/pg_ctl". As text, "9.6" would sort after "15".
        std::vector<std::string> all(found.gl_pathv, found.gl_pathv + found.gl_pathc);
        // "/usr/lib/postgresql/15/bin/pg_ctl": the highest major version wins.
        std::sort(all.begin(), all.end(), [](const std::string &a, const std::string &b) {
            return std::atoi(a.c_str() + 20) < std::atoi(b.c_str() + 20);
        });
        best = all.back().substr(0, all.back().size() - std::strlen("/pg_ctl"));
    }
    ::globfree(&found);
    return best;
}

// Returns 0 even when remove fails, because any other value would end nftw's walk and leave the
// rest of the folder behind.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

}  // namespace

PgCluster::PgCluster() : bin_(newestServerBin()), port_(CLUSTER_PORT) {}

PgCluster::~PgCluster()
{
    // The server must be down before its files go. "immediate" skips the clean shutdown, which
    // data about to be deleted does not need.
    if (running_)
        stop("immediate");
    if (!dir_.empty())
        ::nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool PgCluster::available()
{
    return !newestServerBin().empty() && ::access("/usr/bin/psql", X_OK) == 0;
}

std::vector<std::string> PgCluster::asServerUser(std::vector<std::string> args) const
{
    if (::geteuid() != 0)
        return args;
    // "--" ends runuser's own options, so that "-D" and the like reach the server program.
    args.insert(args.begin(), {"/usr/sbin/runuser", "-u", SERVER_ACCOUNT, "--"});
    return args;
}

bool PgCluster::run(const std::vector<std::string> &args, std::string *out)
{
    int fds[2];
    // O_CLOEXEC keeps both pipe ends from the child; the dup2 copies on 1 and 2 do not inherit the
    // flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] has to be a full path. The parent then closes
    // its write end, or the read loop would never see the end of the output.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    // Checked after the loop: with no child the pipe is at its end at once, and there is no
    // process to wait for.
    if (spawned != 0) {
        error_ = args[0] + ": " + std::strerror(spawned);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (out)
        *out = text;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error_ = args[0] + " failed: " + text;
        return false;
    }
    return true;
}

bool PgCluster::start()
{
    if (running_)
        return true;
    if (bin_.empty()) {
        error_ = "no PostgreSQL server programs under /usr/lib/postgresql";
        return false;
    }
    if (!initialised_) {
        char pattern[] = "/tmp/korvex-pg-XXXXXX";
        if (!::mkdtemp(pattern)) {
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        dir_ = pattern;
        // mkdtemp gives the folder to root with mode 0700; without the chown, initdb running as
        // the server account could not write there.
        if (::geteuid() == 0) {
            const passwd *account = ::getpwnam(SERVER_ACCOUNT);
            if (!account || ::chown(dir_.c_str(), account->pw_uid, account->pw_gid) != 0) {
                error_ = "the server account `postgres` is missing or cannot own " + dir_;
                return false;
            }
        }
        if (!run(asServerUser({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres",
                               "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync"}),
                 nullptr))
            return false;
    }
    const std::string options = "-k " + dir_ + " -p " + std::to_string(port_) +
                                " -c listen_addresses='' -c fsync=off -c max_connections=200";
    // "-l" also keeps run() from hanging: a server that inherited the pipe would hold it open for
    // as long as it lives.
    if (!run(asServerUser({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w",
                           "-t", "60", "-o", options, "start"}),
             nullptr))
        return false;
    // Set before the database is created, so that the destructor stops the server even when that
    // step fails.
    running_ = true;
    if (!initialised_) {
        if (!psql("CREATE DATABASE korvex", nullptr, "postgres"))
            return false;
        initialised_ = true;
    }
    return true;
}

bool PgCluster::stop(const std::string &mode)
{
    if (!running_)
        return true;
    const bool stopped = run(asServerUser({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", mode, "-w",
                                           "-t", "60", "stop"}),
                             nullptr);
    // After a failed stop running_ stays true, and the destructor tries again.
    if (stopped)
        running_ = false;
    return stopped;
}

std::string PgCluster::conninfo(const std::string &database) const
{
    // GSSAPI's probe is not wanted on a Unix socket (and leaks under ASan).
    return "host=" + dir_ + " port=" + std::to_string(port_) + " dbname=" + database +
           " user=postgres gssencmode=disable";
}

std::string PgCluster::uri(const std::string &database) const
{
    // A slash would end the host part of a URI, so "/tmp/x" becomes "%2Ftmp%2Fx".
    std::string host;
    for (char c : dir_)
        host += c == '/' ? std::string("%2F") : std::string(1, c);
    return "postgresql://postgres@" + host + ":" + std::to_string(port_) + "/" + database +
           "?gssencmode=disable";
}

bool PgCluster::psql(const std::string &sql, std::string *out, const std::string &database)
{
    // No asServerUser here: the role comes from conninfo and initdb's "--auth=trust" accepts any
    // local account. "-X" keeps a personal psqlrc from changing the output.
    return run({"/usr/bin/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                conninfo(database), "-c", sql},
               out);
}

}  // namespace korvex_test
