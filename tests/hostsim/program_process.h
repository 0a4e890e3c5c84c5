// The orvek-hostsim program run as a process by the tests, its output
// collected: through pipes, or on a pseudo-terminal as a user sees it.
#ifndef ORVEK_TESTS_HOSTSIM_PROGRAM_PROCESS_H
#define ORVEK_TESTS_HOSTSIM_PROGRAM_PROCESS_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace programtest {

class Program {
public:
    enum class Streams {
        Pipes,     // standard output in `out`, standard error in `err`
        Terminal,  // both on one pseudo-terminal (raw, 200 columns), all in `out`
    };

    // Starts the program with `args`, its temporary directory (where the
    // host makes its root) set to `tmpdir`.
    Program(const std::vector<std::string> &args, const std::filesystem::path &tmpdir,
            Streams streams = Streams::Pipes) {
        int out_fd = -1, err_fd = -1;
        if (streams == Streams::Pipes) {
            int out_pipe[2], err_pipe[2];
            if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
            if (pipe2(err_pipe, O_CLOEXEC) != 0) {
                close(out_pipe[0]);
                close(out_pipe[1]);
                return;
            }
            fds_[0] = out_pipe[0];
            fds_[1] = err_pipe[0];
            out_fd = out_pipe[1];
            err_fd = err_pipe[1];
        } else {
            int master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0) return;
            fds_[0] = master;
            const char *name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
            int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
            if (slave < 0) return;
            // Raw: the bytes arrive as the program wrote them, no "\r\n" for "\n".
            termios mode{};
            tcgetattr(slave, &mode);
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
            winsize size{};
            size.ws_row = 50;
            size.ws_col = 200;
            ioctl(slave, TIOCSWINSZ, &size);
            out_fd = err_fd = slave;
        }

        std::vector<std::string> env_text;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
        env_text.push_back("TMPDIR=" + tmpdir.string());
        std::vector<char *> env;
        for (auto &e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::vector<std::string> argv_text{ORVEK_HOSTSIM_PROGRAM};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child holds the only writing ends now: they close when it ends.
        close(out_fd);
        if (err_fd != out_fd) close(err_fd);
    }
    ~Program() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads until standard error holds `text` (true) or both streams end.
    bool read_until(const std::string &text) {
        while (err.find(text) == std::string::npos)
            if (!read_some()) return false;
        return true;
    }
    // Reads both streams to their end and waits for the process; its wait
    // status.
    int finish() {
        while (read_some()) {
        }
        int status = -1;
        waitpid(pid_, &status, 0);
        ended_ = true;
        return status;
    }

    std::string out, err;

private:
    bool read_some() {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (fds_[0] < 0 && fds_[1] < 0) return false;
        if (poll(p, 2, -1) < 0) return errno == EINTR;
        std::string *into[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds_[i], buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A terminal's master reads EIO once the program's side is closed.
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    bool ended_ = false;
};

inline std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

}  // namespace programtest

#endif
