/*
 * Answers process and host queries from two kinds of source. The launch arguments and the process
 * name live in one mutex-guarded shared State. The environment, ids, terminals, memory, processors
 * and uptime are read from libc and the kernel on every call. The operating system version comes
 * from Device rather than the kernel. setArguments fills the state, and processName falls back to
 * /proc/self/comm, then to a fixed name, while nothing is stored.
 */
#include "platform/foundation/ProcessInfo.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "platform/foundation/UUID.h"

extern char** environ;

namespace fnd {

namespace {

struct State {
    std::mutex mutex;
    std::vector<std::string> arguments;
    std::string processName;
};

State& state() {
    // Never freed, so the mutex and the strings stay valid during static destruction.
    static State* s = new State;
    return *s;
}

// "/usr/local/bin/larkspan" gives "larkspan". A path with no slash is returned whole, and a
// trailing slash gives an empty name.
std::string executableName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string defaultProcessName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    // An unreadable or empty comm file falls through to the fixed name.
    if (comm && std::getline(comm, name) && !name.empty()) return name;
    return "larkspan";
}

}  // namespace

ProcessInfo& ProcessInfo::shared() {
    static ProcessInfo* p = new ProcessInfo;
    return *p;
}

void ProcessInfo::setArguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // Stops at argc or at the first null entry, whichever comes first. A null argv yields no
    // arguments, so (0, nullptr) clears the list.
    for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
    shared().setArguments(std::move(args));
}

void ProcessInfo::setArguments(std::vector<std::string> arguments) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // An empty list or an empty argv[0] leaves the stored name unchanged, including one set by
    // setProcessName.
    if (!arguments.empty() && !arguments[0].empty()) s.processName = executableName(arguments[0]);
    s.arguments = std::move(arguments);
}

std::vector<std::string> ProcessInfo::arguments() const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.arguments;
}

bool ProcessInfo::hasArgument(std::string_view text) const {
    // arguments() copies the list under the lock, so this scan runs unlocked on a snapshot.
    for (const auto& a : arguments())
        if (a == text) return true;
    return false;
}

std::optional<std::string> ProcessInfo::environment(const std::string& name) const {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::map<std::string, std::string> ProcessInfo::environment() const {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        size_t eq = entry.find('=');
        // Entries with no '=' or an empty name are skipped. The value keeps everything after the
        // first '=', so "X=a=b" maps X to "a=b". For duplicate names, emplace keeps the first.
        if (eq == std::string::npos || eq == 0) continue;
        out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

std::string ProcessInfo::processName() const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The fallback is stored, so /proc is read only while no name is held.
    if (s.processName.empty()) s.processName = defaultProcessName();
    return s.processName;
}

void ProcessInfo::setProcessName(std::string name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.processName = std::move(name);
}

int ProcessInfo::processIdentifier() const {
    return static_cast<int>(getpid());
}

bool ProcessInfo::isTerminal(int fd) {
    return isatty(fd) == 1;
}

std::string ProcessInfo::hostName() const {
    char host[256] = {};
    // Passing one byte less than the buffer keeps a terminating zero even if the name is
    // truncated. A failure or an empty name gives "localhost".
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    return host;
}

std::string ProcessInfo::operatingSystemVersionString() const {
    Device d = Device::current();
    std::string s = "Version " + d.systemVersion();
    if (!d.systemBuild().empty()) s += " (Build " + d.systemBuild() + ")";
    return s;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
    return Device::current().operatingSystemVersion();
}

bool ProcessInfo::isOperatingSystemAtLeast(OperatingSystemVersion version) const {
    return operatingSystemVersion() >= version;
}

uint64_t ProcessInfo::physicalMemory() const {
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    // A failing sysconf (-1) on either value gives 0 instead of a wrapped product.
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

unsigned ProcessInfo::processorCount() const {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned ProcessInfo::activeProcessorCount() const {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the CPUs this process may run on, which can be fewer than those
    // configured. If the mask cannot be read or is empty, the online count is used instead.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

double ProcessInfo::systemUptime() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5.25.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string ProcessInfo::globallyUniqueString() const {
    static std::atomic<uint64_t> counter{0};
    char tail[64];
    // The counter value after the increment, starting at 1, is printed as 16 uppercase hex digits.
    // For pid 4242 on the third call, "-4242-0000000000000003" is appended to the UUID.
    std::snprintf(tail, sizeof tail, "-%d-%016llX", processIdentifier(),
                  static_cast<unsigned long long>(counter.fetch_add(1, std::memory_order_relaxed) + 1));
    return UUID::random().string() + tail;
}

}  // namespace fnd
