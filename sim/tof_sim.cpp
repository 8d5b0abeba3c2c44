// tof_sim: Modbus RTU time-of-flight sensors on a pseudo-terminal, the
// stand-in for the real bus in the tests and the demo. Its reference is
// tof_sim(1), man/tof_sim.1.
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "modbus.h"
#include "sensors.h"

namespace {

// Seconds on CLOCK_MONOTONIC, the clock of the log.
double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Lower-case hex, two digits a byte, no spaces; "-" for no bytes.
std::string hex(const std::vector<uint8_t> &bytes)
{
    if (bytes.empty()) {
        return "-";
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out += digits[b >> 4U];
        out += digits[b & 0x0FU];
    }
    return out;
}

// An answer part waiting for its time, and what to log after the last one.
struct pending {
    double due = 0;
    std::vector<uint8_t> bytes;
    bool last = false;
    std::string log_line;  // the ans line's fields after "sent="; only when last
    double request_at = 0;
};

class simulator {
  public:
    explicit simulator(sim::options opt) : opt_(std::move(opt)), rng_(opt_.seed) {}

    // Creates the terminal and the link. Returns false, after a message on
    // standard error, when it cannot.
    [[nodiscard]] bool start();

    // Serves requests until a signal arrives. Returns the exit status.
    [[nodiscard]] int run();

    // Removes the link if it is still ours.
    void remove_link() const;

  private:
    // Appends "<time> <line>" to the log, if any, and flushes it.
    void log(const std::string &line);
    // Takes every complete request out of rx_ and handles it; drops bytes
    // that can no longer start one, and leftovers after opt_.frame_gap_s.
    void take_input(double now);
    // Logs request `req` (arrived at `at`) and queues its answer, if any.
    void handle_request(const std::vector<uint8_t> &req, double at);
    // Writes the queued answer parts that are due by `now`.
    void send_due(double now);
    // Puts every unplugged sensor on the line (SIGUSR1).
    void plug_in();

    sim::options opt_;
    std::mt19937 rng_;
    std::uniform_real_distribution<double> percent_{0.0, 100.0};
    int master_ = -1;
    int slave_ = -1;  // held open so that the master never sees a hang-up
    int sigfd_ = -1;
    std::string pts_;
    FILE *log_ = nullptr;
    std::vector<uint8_t> rx_;
    double last_rx_ = 0;
    uint64_t requests_ = 0;
    double started_ = 0;
    std::vector<pending> queue_;  // sorted by due time
};

bool simulator::start()
{
    started_ = now_s();
    if (!opt_.log_path.empty()) {
        log_ = std::fopen(opt_.log_path.c_str(), "w");
        if (log_ == nullptr) {
            std::fprintf(stderr, "tof_sim: cannot open log %s: %s\n", opt_.log_path.c_str(),
                         std::strerror(errno));
            return false;
        }
    }

    // A shell starts background jobs with SIGINT ignored, and an ignored
    // signal never reaches a signalfd; Ctrl-C and kill -INT must still work.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGUSR1, SIG_DFL);
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP);
    sigaddset(&sigs, SIGUSR1);
    // Blocked, then taken from a signalfd in the poll loop: no async handler.
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    sigfd_ = signalfd(-1, &sigs, SFD_CLOEXEC);

    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || sigfd_ < 0) {
        std::perror("tof_sim: pseudo-terminal");
        return false;
    }
    const char *name = ptsname(master_);
    if (name == nullptr) {
        std::perror("tof_sim: ptsname");
        return false;
    }
    pts_ = name;
    slave_ = open(pts_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        std::perror("tof_sim: open slave");
        return false;
    }
    // Raw from the start: an echoing line discipline would send every request
    // straight back to us, and output processing would alter answer bytes.
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(slave_, TCSANOW, &tio);

    struct stat st {};
    if (lstat(opt_.link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "tof_sim: %s exists and is not a symlink\n", opt_.link.c_str());
            return false;
        }
        unlink(opt_.link.c_str());  // left by an earlier run
    }
    if (symlink(pts_.c_str(), opt_.link.c_str()) != 0) {
        std::fprintf(stderr, "tof_sim: cannot create link %s: %s\n", opt_.link.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::printf("ready %s -> %s\n", opt_.link.c_str(), pts_.c_str());
    std::fflush(stdout);
    return true;
}

void simulator::remove_link() const
{
    if (pts_.empty()) {
        return;
    }
    std::array<char, 256> target{};
    const ssize_t n = readlink(opt_.link.c_str(), target.data(), target.size() - 1);
    if (n > 0 && pts_ == std::string(target.data(), static_cast<std::size_t>(n))) {
        unlink(opt_.link.c_str());
    }
}

void simulator::log(const std::string &line)
{
    if (log_ != nullptr) {
        std::fprintf(log_, "%.6f %s\n", now_s(), line.c_str());
        std::fflush(log_);  // the tests read the log while we run
    }
}

int simulator::run()
{
    std::array<uint8_t, 512> buf{};
    for (;;) {
        const double now = now_s();
        double wake = now + 1.0;
        if (!queue_.empty()) {
            wake = std::min(wake, queue_.front().due);
        }
        if (!rx_.empty()) {
            wake = std::min(wake, last_rx_ + opt_.frame_gap_s);
        }
        // Nanosecond timeout: answer parts go out on time, not on a ms tick.
        const double wait = std::max(0.0, wake - now);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(wait);
        timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
        std::array<pollfd, 2> fds{{{master_, POLLIN, 0}, {sigfd_, POLLIN, 0}}};
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) {
            std::perror("tof_sim: poll");
            return 1;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (read(sigfd_, &info, sizeof info) == sizeof info && info.ssi_signo == SIGUSR1) {
                plug_in();
            } else {
                return 0;
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            for (;;) {
                const ssize_t n = read(master_, buf.data(), buf.size());
                if (n <= 0) {
                    break;  // EAGAIN: all taken
                }
                rx_.insert(rx_.end(), buf.begin(), buf.begin() + n);
                last_rx_ = now_s();
            }
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            // Cannot happen while slave_ is open; do not spin if it does.
            usleep(1000);
        }
        take_input(now_s());
        send_due(now_s());
    }
}

void simulator::take_input(double now)
{
    // Look for the earliest 8 bytes with a correct CRC; what lies before them
    // cannot be a request any more.
    for (;;) {
        std::size_t at = 0;
        bool found = false;
        for (; at + modbus_request_len <= rx_.size(); ++at) {
            const auto frame = std::span(rx_).subspan(at, modbus_request_len);
            const uint16_t crc = factory_crc16(frame.first(6));
            if (frame[6] == (crc & 0xFFU) && frame[7] == (crc >> 8U)) {
                found = true;
                break;
            }
        }
        if (!found) {
            break;
        }
        if (at > 0) {
            log("ignored bytes=" + hex({rx_.begin(), rx_.begin() + static_cast<long>(at)}));
        }
        const std::vector<uint8_t> req(rx_.begin() + static_cast<long>(at),
                                       rx_.begin() + static_cast<long>(at + modbus_request_len));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(at + modbus_request_len));
        handle_request(req, last_rx_);
    }
    if (!rx_.empty() && now - last_rx_ >= opt_.frame_gap_s) {
        log("ignored bytes=" + hex(rx_));
        rx_.clear();
    }
}

void simulator::handle_request(const std::vector<uint8_t> &req, double at)
{
    ++requests_;
    const uint64_t n = requests_;
    log("req n=" + std::to_string(n) + " bytes=" + hex(req));
    const std::vector<sim::sensor *> here = sim::plugged_at(opt_.sensors, req[0]);
    if (here.empty()) {
        return;  // someone else's address: silence, as on a real bus
    }
    std::vector<sim::answer> answers;
    std::vector<uint64_t> polls;
    for (sim::sensor *s : here) {
        const uint64_t poll = ++s->polls;
        sim::fault f;
        if (const auto scripted = sim::scripted_fault(*s, poll)) {
            f = *scripted;
        } else if (opt_.random_pct > 0 && percent_(rng_) < opt_.random_pct) {
            std::uniform_int_distribution<int> kind(1, sim::fault_kind_count - 1);
            f.kind = static_cast<sim::fault_kind>(kind(rng_));
        }
        // Sensors that answer at once talk over each other: no fault times.
        answers.push_back(sim::make_answer(*s, req, poll, at - started_,
                                           here.size() > 1 ? sim::fault{} : f, rng_));
        polls.push_back(poll);
    }
    const sim::answer a = here.size() > 1 ? sim::collide(answers) : answers.front();

    std::array<char, 8> addr{};
    std::snprintf(addr.data(), addr.size(), "0x%02x", req[0]);
    std::string kind = a.collision   ? "collision"
                       : a.exception ? "exception"
                       : a.new_addr  ? "write"
                                     : std::string(sim::fault_name(a.applied.kind));
    // Exceptions, write echoes and collisions have fault none, which has no argument.
    if (const int arg = sim::fault_arg(a.applied, req[0]); arg >= 0) {
        kind += ":" + std::to_string(arg);
    }
    std::vector<uint8_t> all;
    for (const auto &p : a.parts) {
        all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    }
    const std::string line =
        "ans n=" + std::to_string(n) + " addr=" + addr.data() +
        " poll=" + (here.size() > 1 ? "-" : std::to_string(polls.front())) + " fault=" + kind +
        " dist=" + (a.distance ? std::to_string(*a.distance) : "-") + " bytes=" + hex(all);
    // The new address holds from the next request on; the echo above went
    // out from the address the write was sent to.
    for (std::size_t i = 0; i < here.size(); ++i) {
        if (const auto to = answers[i].new_addr; to && *to != here[i]->addr) {
            std::array<char, 32> moved{};
            std::snprintf(moved.data(), moved.size(), "from=0x%02x to=0x%02x", here[i]->addr, *to);
            log("moved n=" + std::to_string(n) + " " + moved.data());
            here[i]->addr = *to;
        }
    }
    if (a.parts.empty()) {
        log(line + " sent=-");
        return;
    }
    for (std::size_t i = 0; i < a.parts.size(); ++i) {
        pending p{at + a.parts[i].after_s, a.parts[i].bytes, i + 1 == a.parts.size(), line, at};
        const auto pos = std::upper_bound(queue_.begin(), queue_.end(), p.due,
                                          [](double due, const pending &q) { return due < q.due; });
        queue_.insert(pos, std::move(p));
    }
    send_due(now_s());
}

void simulator::plug_in()
{
    for (auto &s : opt_.sensors) {
        if (!s.plugged) {
            s.plugged = true;
            std::array<char, 8> addr{};
            std::snprintf(addr.data(), addr.size(), "0x%02x", s.addr);
            log(std::string("plugged addr=") + addr.data());
        }
    }
}

void simulator::send_due(double now)
{
    while (!queue_.empty() && queue_.front().due <= now) {
        pending p = std::move(queue_.front());
        queue_.erase(queue_.begin());
        // Non-blocking: with no reader the terminal's buffer may fill up;
        // such bytes are lost, as on a bus nobody listens to.
        const ssize_t n = write(master_, p.bytes.data(), p.bytes.size());
        if (p.last) {
            std::array<char, 32> sent{};
            std::snprintf(sent.data(), sent.size(), "%.6f", now_s() - p.request_at);
            log(p.log_line + " sent=+" + sent.data() +
                (n == static_cast<ssize_t>(p.bytes.size()) ? "" : " lost"));
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    sim::asked what = sim::asked::run;
    std::string error;
    auto opt = sim::parse_options(argc, argv, what, error);
    if (what == sim::asked::help) {
        std::fputs(sim::usage().c_str(), stdout);
        return 0;
    }
    if (what == sim::asked::version) {
        std::printf("tof_sim %s\n", TOF_VERSION);
        return 0;
    }
    if (!opt) {
        std::fprintf(stderr, "tof_sim: %s\nTry 'tof_sim --help'.\n", error.c_str());
        return 2;
    }
    simulator s(std::move(*opt));
    const bool ok = s.start();
    const int status = ok ? s.run() : 1;
    s.remove_link();
    return status;
}
