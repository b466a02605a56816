// Termination signals: the built program is stopped while it waits, and must end with
// status 15 after its signal lines, saving the state of a site whose update was running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

// The program running in the background with its standard output in a pipe.
class running_program {
public:
    running_program(const cli_home& h, const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::setenv("HOME", h.home().c_str(), 1);
            std::vector<char*> argv = {const_cast<char*>(PARVOLEN_BINARY)};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_fd_ = out[0];
    }
    ~running_program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    /// Reads the output to its end and reaps the process; returns the exit status.
    int finish() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
        ::close(out_fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& out() const { return out_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
};

TEST(CliSignal, InterruptWhileListing) {
    cli_home h;
    h.make_store();
    h.write_rc(cli_site());
    h.local_file("index.html", "hi");
    // A FIFO in the state file's place holds the program in its state-file read.
    ASSERT_EQ(0, ::mkfifo(h.state("web").c_str(), 0600));
    running_program p(h, {"web"});

    // Opening the write end succeeds once the program has opened the read end.
    int fifo = -1;
    for (int i = 0; i < 2000 && fifo < 0; ++i) {
        fifo = ::open(h.state("web").c_str(), O_WRONLY | O_NONBLOCK);
        if (fifo < 0) ::poll(nullptr, 0, 5);
    }
    ASSERT_GE(fifo, 0) << "the program never opened its state file";
    p.signal(SIGINT);
    ::close(fifo);  // the end of the state file, should the read not have been interrupted

    EXPECT_EQ(15, p.finish());
    EXPECT_EQ("\n\nparvolen: Caught signal 2\nparvolen: Terminating.\n", p.out());
}

TEST(CliSignal, InterruptDuringUpdateSavesTheState) {
    cli_home h;
    h.make_store();
    h.local_file("index.html", "hi");
    // A server that accepts and then says nothing keeps the update waiting for its greeting.
    std::promise<void> accepted;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    loopback_peer server([&](int, int) {
        accepted.set_value();
        released.wait_for(std::chrono::seconds(60));
    });
    h.write_rc(cli_site("web", "127.0.0.1", "  port " + std::to_string(server.port()) + "\n"));
    write_file(h.state("web"), "/old.html\t1000000000\t3\n");

    running_program p(h, {"-u", "web"});
    ASSERT_EQ(std::future_status::ready, accepted.get_future().wait_for(std::chrono::seconds(60)));
    p.signal(SIGTERM);
    release.set_value();  // closing the connection also ends a wait that began too late
    EXPECT_EQ(15, p.finish());
    server.join();
    EXPECT_EQ(
        "parvolen: Updating site `web' (on 127.0.0.1 in /www/)\n"
        "\n\nparvolen: Caught signal 15\n"
        "parvolen: In site update, saving current progress... done.\n"
        "parvolen: Terminating.\n",
        p.out());
    // Nothing was carried out: the state still describes the server as it was.
    EXPECT_EQ("/old.html\t1000000000\t3\n", read_file(h.state("web")));
}

}  // namespace
