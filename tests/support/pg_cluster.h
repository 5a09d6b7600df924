// Test support: a throwaway PostgreSQL cluster of the test's own.
//
//   korvex_test::PgCluster pg;
//   ASSERT_TRUE(pg.start()) << pg.error();
//   std::string conninfo = pg.conninfo();    // host=<socket dir> port=... dbname=korvex
//   ASSERT_TRUE(pg.psql("SELECT 1")) << pg.error();
//   pg.stop("immediate"); pg.start();        // the server goes away and comes back
//
// The cluster lives in a temporary folder with its Unix socket and listens on
// no TCP address, so the system's own cluster (port 5432) is never touched.
// PostgreSQL refuses to run as root: when the test runs as root (as CI does)
// every server program runs as the `postgres` user through runuser. The
// destructor stops the server and removes the folder.
#pragma once

#include <string>
#include <vector>

namespace korvex_test {

class PgCluster {
public:
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // initdb on first use, then starts the server and waits until it takes
    // connections; creates the database `korvex` once. false: error() says why.
    bool start();
    // pg_ctl stop with the mode given ("fast", "immediate"); waits for the end.
    bool stop(const std::string &mode = "fast");
    bool running() const { return running_; }

    // Whether this machine has PostgreSQL's server programs at all.
    static bool available();

    // A libpq connection string for `database` as the superuser (no password:
    // the socket is trusted for local users).
    std::string conninfo(const std::string &database = "korvex") const;
    // The same as a postgresql:// URI.
    std::string uri(const std::string &database = "korvex") const;
    const std::string &socketDir() const { return dir_; }
    int port() const { return port_; }

    // Runs SQL through psql against `database`; the output (unaligned,
    // tuples only) in *out. false: error() holds psql's words.
    bool psql(const std::string &sql, std::string *out = nullptr,
              const std::string &database = "korvex");

    const std::string &error() const { return error_; }

private:
    bool run(const std::vector<std::string> &args, std::string *out);
    std::vector<std::string> asServerUser(std::vector<std::string> args) const;

    std::string bin_;   // the server programs' folder
    std::string dir_;   // the cluster's folder: data/, the socket, the log
    std::string user_;  // who runs the server
    int port_ = 0;
    bool initialised_ = false;
    bool running_ = false;
    std::string error_;
};

}  // namespace korvex_test
