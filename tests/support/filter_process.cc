#include "support/filter_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

struct pipe_ends {
    unique_fd read;
    unique_fd write;
};

pipe_ends make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
    }
    return {unique_fd(fds[0]), unique_fd(fds[1])};
}

// Our environment with the given entries applied: NAME=VALUE added (a same-named entry
// replaced), a bare NAME removed.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const std::string& x : extra) {
            const std::string name = x.substr(0, x.find('=')) + "=";
            if (entry.substr(0, name.size()) == name) {
                replaced = true;
            }
        }
        if (!replaced) {
            env.emplace_back(entry);
        }
    }
    for (const std::string& x : extra) {
        if (x.find('=') != std::string::npos) {
            env.push_back(x);
        }
    }
    return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> ptrs;
    ptrs.reserve(texts.size() + 1);
    for (std::string& t : texts) {
        ptrs.push_back(t.data());
    }
    ptrs.push_back(nullptr);
    return ptrs;
}

double seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// In the child: descriptors 0-2 from the pipes, nothing else of ours inherited, default
// signal handling, then the hook and the program. Never returns.
[[noreturn]] void exec_child(int in, int out, int err, const spawn_options& options,
                             char* const* argv, char* const* envp) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 4096; ++fd) {
            (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    (void)signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.in_child) {
        options.in_child();
    }
    execve(options.program.c_str(), argv, envp);
    _exit(127);
}

// The words of TARNWICK_WRAPPER, split at blanks; none when it is unset or empty.
std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    const char* text = std::getenv("TARNWICK_WRAPPER");
    std::string word;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c != ' ' && *c != '\t') {
            word += *c;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

// The program's path: as given when it holds a slash, else the first match in PATH.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = std::min(dirs.find(':', start), dirs.size());
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return name;
}

}  // namespace

void inherit_as(int from, int to) {
    if (from == to) {
        (void)fcntl(to, F_SETFD, 0);
    } else {
        (void)dup2(from, to);
    }
}

bool filter_is_wrapped() {
    return !wrapper_words().empty();
}

filter_process::filter_process(spawn_options options) {
    // The filter itself (no other program) runs under TARNWICK_WRAPPER when it is set.
    std::vector<std::string> argv_texts;
    if (options.program == TARNWICK_BINARY) {
        argv_texts = wrapper_words();
    }
    const std::string path = argv_texts.empty() ? options.program : find_program(argv_texts[0]);
    argv_texts.push_back(options.program);
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    options.program = path;
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<std::string> env_texts = environment_with(options.env);
    std::vector<char*> envp = pointers_to(env_texts);

    pipe_ends in = make_pipe();
    pipe_ends out = make_pipe();
    pipe_ends err = make_pipe();
    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    }
    if (pid_ == 0) {
        exec_child(in.read.get(), out.write.get(), err.write.get(), options, argv.data(),
                   envp.data());
    }
    stdin_ = std::move(in.write);
    stdout_ = peer_stream(std::move(out.read));
    stderr_ = peer_stream(std::move(err.read));
}

filter_process::~filter_process() {
    if (!reaped_) {
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool filter_process::write_stdin(std::string_view bytes, milliseconds timeout) {
    return write_all(stdin_.get(), bytes, deadline_after(timeout));
}

std::string filter_process::read_stdout(size_t n, milliseconds timeout) {
    pump_until(
        {&stdout_, &stderr_}, [&] { return stdout_.buffered().size() >= n; },
        deadline_after(timeout));
    return stdout_.take(n);
}

std::string filter_process::stderr_so_far() {
    pump_until(
        {&stdout_, &stderr_}, [] { return false; }, deadline_after(milliseconds(0)));
    return stderr_.buffered();
}

bool filter_process::try_reap() {
    if (reaped_) {
        return true;
    }
    rusage usage{};
    pid_t r = wait4(pid_, &raw_status_, WNOHANG, &usage);
    if (r == pid_) {
        reaped_ = true;
        ended_ = std::chrono::steady_clock::now();
        cpu_seconds_ = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    return reaped_;
}

bool filter_process::still_running_after(milliseconds period) {
    deadline until = deadline_after(period);
    while (std::chrono::steady_clock::now() < until) {
        if (try_reap()) {
            return false;
        }
        pump_until(
            {&stdout_, &stderr_}, [] { return false; }, deadline_after(milliseconds(5)));
    }
    return !try_reap();
}

bool filter_process::stop(milliseconds timeout) {
    if (reaped_ || kill(pid_, SIGSTOP) != 0) {
        return false;
    }
    deadline until = deadline_after(timeout);
    while (std::chrono::steady_clock::now() < until) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (r == pid_ && WIFSTOPPED(status)) {
            return true;
        }
        if (r == pid_) {  // it ended meanwhile
            reaped_ = true;
            raw_status_ = status;
            ended_ = std::chrono::steady_clock::now();
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

void filter_process::resume() const {
    if (!reaped_) {
        kill(pid_, SIGCONT);
    }
}

exit_report filter_process::wait(milliseconds timeout) {
    deadline until = deadline_after(timeout);
    while (!try_reap() && std::chrono::steady_clock::now() < until) {
        pump_until(
            {&stdout_, &stderr_}, [] { return false; }, deadline_after(milliseconds(5)));
    }
    exit_report report;
    if (!reaped_) {
        report.timed_out = true;
        kill(pid_, SIGKILL);
        rusage usage{};
        while (wait4(pid_, &raw_status_, 0, &usage) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        ended_ = std::chrono::steady_clock::now();
    }
    // Its output ends when every holder of the pipes (a child of its own, too) has gone.
    pump_until(
        {&stdout_, &stderr_}, [&] { return stdout_.at_eof() && stderr_.at_eof(); },
        deadline_after(milliseconds(3000)));
    report.exited = WIFEXITED(raw_status_);
    report.status = report.exited ? WEXITSTATUS(raw_status_) : -1;
    report.signal = WIFSIGNALED(raw_status_) ? WTERMSIG(raw_status_) : 0;
    report.out = stdout_.take(stdout_.buffered().size());
    report.err = stderr_.buffered();
    report.wall_seconds = std::chrono::duration<double>(ended_ - started_).count();
    report.cpu_seconds = cpu_seconds_;
    return report;
}

exit_report run_filter(std::vector<std::string> args, std::string_view input,
                       milliseconds timeout) {
    spawn_options options;
    options.args = std::move(args);
    filter_process filter(std::move(options));
    (void)filter.write_stdin(input, timeout);
    filter.close_stdin();
    return filter.wait(timeout);
}

}  // namespace e2e
