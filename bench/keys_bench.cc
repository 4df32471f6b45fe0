// tarnwick-keys lookup against a keys directory of 10,000 users, one key each, generated here:
// the whole program as sshd runs it for every key a client offers (start, read the directory,
// print the line), with the key files in the page cache (warm) and evicted before each call
// (cold), and the directory read alone, in this process: whole (as write and list read it) and
// for one key (as lookup reads it).
//
// "Cold" evicts the directory's own files (posix_fadvise DONTNEED on each file and directory),
// so that their contents are read from the disk again; the kernel's cache of names and inodes
// stays. Set TARNWICK_BENCH_DROP_CACHES=1 (as root) to drop every cache of the machine
// (/proc/sys/vm/drop_caches) before each call of the cold series instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/key_directory.h"

namespace {

namespace fs = std::filesystem;

constexpr int users = 10000;

std::string base64(const std::string& bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) << 16 |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                             static_cast<unsigned char>(bytes[i + 2]));
        out += {digits[n >> 18], digits[n >> 12 & 63], digits[n >> 6 & 63], digits[n & 63]};
    }
    if (bytes.size() - i == 1) {
        const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) << 16);
        out += {digits[n >> 18], digits[n >> 12 & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) << 16 |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {digits[n >> 18], digits[n >> 12 & 63], digits[n >> 6 & 63], '='};
    }
    return out;
}

// The base64 of user n's ed25519 key: the type as an SSH string, then 32 bytes of its own.
std::string key_of(int n) {
    std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    for (int i = 0; i < 32; ++i) {
        blob += static_cast<char>((static_cast<unsigned>(n) * 2654435761U >> (i % 24)) +
                                  static_cast<unsigned>(i));
    }
    return base64(blob);
}

// The generated directory: user00000.pub ... user09999.pub, removed at exit.
class keys_directory {
  public:
    keys_directory() {
        std::string pattern = (fs::temp_directory_path() / "tarnwick-keys-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        for (int n = 0; n < users; ++n) {
            char name[32];
            (void)std::snprintf(name, sizeof name, "user%05d.pub", n);
            std::ofstream(path_ / name)
                << "ssh-ed25519 " << key_of(n) << " user" << n << "@laptop\n";
            files_.push_back((path_ / name).string());
        }
    }
    ~keys_directory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    keys_directory(const keys_directory&) = delete;
    keys_directory& operator=(const keys_directory&) = delete;

    [[nodiscard]] std::string path() const { return path_.string(); }

    // Drops the directory's files (and the directory) from the page cache.
    void evict() const {
        for (const std::string& f : files_) {
            const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                (void)close(fd);
            }
        }
        const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            (void)close(fd);
        }
    }

  private:
    fs::path path_;
    std::vector<std::string> files_;
};

const keys_directory& directory() {
    static const keys_directory made;
    return made;
}

// Runs tarnwick-keys lookup for user n's key, its output to /dev/null; its exit status.
int run_lookup(int n) {
    const std::string key = key_of(n);
    const std::string dir = directory().path();
    const char* argv[] = {TARNWICK_KEYS_BINARY, "--keys",      dir.c_str(), "lookup",
                          "perforce:1666",      "ssh-ed25519", key.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

void drop_caches() {
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

void BM_LookupWarm(benchmark::State& state) {
    (void)directory();
    if (run_lookup(users / 2) != 0) {
        state.SkipWithError("lookup failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(run_lookup(users / 2));
    }
    state.SetLabel(std::to_string(users) + " users");
}
BENCHMARK(BM_LookupWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LookupCold(benchmark::State& state) {
    const keys_directory& dir = directory();
    const char* drop = std::getenv("TARNWICK_BENCH_DROP_CACHES");
    const bool drop_all = drop != nullptr && std::string(drop) == "1";
    for (auto _ : state) {
        state.PauseTiming();
        sync();
        if (drop_all) {
            drop_caches();
        } else {
            dir.evict();
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(run_lookup(users / 2));
    }
    state.SetLabel(std::to_string(users) +
                   (drop_all ? " users, every cache dropped" : " users, key files evicted"));
}
BENCHMARK(BM_LookupCold)->Unit(benchmark::kMillisecond)->Iterations(20);

// The directory read alone, in this process: what a call costs beyond starting a program.
void BM_ScanDirectory(benchmark::State& state) {
    const std::string dir = directory().path();
    for (auto _ : state) {
        result<key_directory> keys = scan_key_directory(dir);
        if (!keys || keys->keys.size() != users) {
            state.SkipWithError("the directory did not give every user's key");
            return;
        }
        benchmark::DoNotOptimize(keys->keys.data());
    }
}
BENCHMARK(BM_ScanDirectory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The directory read for one key, as lookup reads it: every file read, only those that hold
// the key's text parsed.
void BM_ScanForOneKey(benchmark::State& state) {
    const std::string dir = directory().path();
    const std::string key = key_of(users / 2);
    for (auto _ : state) {
        result<key_directory> keys = scan_key_directory(dir, key);
        if (!keys || keys->keys.size() != 1) {
            state.SkipWithError("the directory did not give the one key");
            return;
        }
        benchmark::DoNotOptimize(keys->keys.data());
    }
}
BENCHMARK(BM_ScanForOneKey)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
