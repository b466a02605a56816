#pragma once

// A temporary home directory for running the built program end to end.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_util.h"

/// HOME with a run-control file, a storage directory and a local tree under site/.
class cli_home {
public:
    cli_home() : dir_("cli") {}
    const std::string& home() const { return dir_.path(); }
    std::string path(const std::string& rel) const { return dir_ / rel; }
    std::string rcfile() const { return dir_ / ".parvolenrc"; }
    std::string store() const { return dir_ / ".parvolen/"; }
    std::string state(const std::string& site_name) const { return store() + site_name; }

    /// Writes the run-control file private to its owner, as a careful user keeps it: a
    /// password in a file others can read draws a warning.
    void write_rc(const std::string& text) const {
        write_file(rcfile(), text);
        ::chmod(rcfile().c_str(), 0600);
    }
    void make_store() const { ::mkdir(store().c_str(), 0700); }
    /// Writes a file of the local tree (below site/) with a fixed modification time.
    void local_file(const std::string& rel, const std::string& content,
                    long mtime = 1000000000) const {
        write_file(dir_ / ("site/" + rel), content);
        set_mtime(dir_ / ("site/" + rel), mtime);
    }

    /// Runs the program with HOME set to this directory (and env applied after it).
    run_result run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                   const std::string& input = "") const {
        std::vector<std::string> argv = {PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        env.insert(env.begin(), "HOME=" + home());
        return run_program(argv, env, input);
    }

private:
    temp_dir dir_;
};

/// A complete FTP site "web" whose local tree is ~/site.
inline std::string cli_site(const std::string& name = "web",
                            const std::string& server = "ftp.example.org",
                            const std::string& extra = "") {
    return "site " + name + "\n  server " + server +
           "\n  username fred\n  password secret\n  remote /www\n  local ~/site\n" + extra;
}
