// The real poller executable against a scripted peer on a pseudo-terminal.
// tof_poll_sim opens "serial0" in its working directory; the fixture links
// that name to the slave side of a pty and plays the sensors on the master.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::array<uint8_t, 8> request_0x50{0x50, 0x03, 0x00, 0x34, 0x00, 0x01, 0xC8, 0x45};
constexpr std::array<uint8_t, 8> request_0x20{0x20, 0x03, 0x00, 0x34, 0x00, 0x01, 0xC3, 0x75};
constexpr std::array<uint8_t, 7> answer_0x50_500{0x50, 0x03, 0x02, 0x01, 0xF4, 0x45, 0x9F};
constexpr std::array<uint8_t, 7> answer_0x20_100{0x20, 0x03, 0x02, 0x00, 0x64, 0x05, 0xA8};

constexpr std::string_view ok_line = "ok\r\n";
constexpr std::string_view normal_cycle =
    "Tof id:0x50 dist:500mm\r\nTof id:0x20 dist:100mm\r\n\r\n";

bytes bytes_of(std::span<const uint8_t> s)
{
    return {s.begin(), s.end()};
}

// What the peer sends for one request: `now` at once, `later` after a delay.
struct Reply {
    bytes now;
    bytes later;
    std::chrono::milliseconds delay{0};
};

// poll counts the requests to `addr` so far, from 1.
using Script = std::function<Reply(int poll, uint8_t addr)>;

Reply normal_reply(int /*poll*/, uint8_t addr)
{
    return {bytes_of(addr == 0x50 ? std::span<const uint8_t>(answer_0x50_500)
                                  : std::span<const uint8_t>(answer_0x20_100)),
            {},
            0ms};
}

struct Session {
    std::string out;                   // the poller's standard output
    std::string err;                   // its standard error
    std::string lines_before_hang_up;  // standard output as read when the line was hung up
    std::vector<bytes> requests;
    int status = -1;  // from waitpid
};

// Splits standard output into poll cycles: each ends with the lone "\r" line.
std::vector<std::string> cycles_of(const std::string &out)
{
    std::vector<std::string> cycles;
    std::string::size_type start = out.find(ok_line) == 0 ? ok_line.size() : 0;
    for (;;) {
        const auto end = out.find("\n\r\n", start == 0 ? 0 : start - 1);
        if (end == std::string::npos) {
            break;
        }
        const auto stop = end + 3;
        cycles.push_back(out.substr(start, stop - start));
        start = stop;
    }
    return cycles;
}

// The sensors' side of the line: takes the poller's requests off the pty
// master, answers each by the script, and sends delayed parts when due.
struct Peer {
    int fd;
    const Script &script;
    std::vector<bytes> &requests;
    std::array<int, 2> polls{0, 0};
    bytes rx;
    struct Pending {
        clock_type::time_point at;
        bytes data;
    };
    std::vector<Pending> pending;

    void send(const bytes &data) const
    {
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }

    void receive()
    {
        std::array<uint8_t, 64> buf{};
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n > 0) {
            rx.insert(rx.end(), buf.begin(), buf.begin() + n);
        }
        while (rx.size() >= request_0x50.size()) {
            const bytes req(rx.begin(), rx.begin() + request_0x50.size());
            rx.erase(rx.begin(), rx.begin() + request_0x50.size());
            requests.push_back(req);
            const Reply reply = script(++polls.at(req[0] == 0x50 ? 0 : 1), req[0]);
            if (!reply.now.empty()) {
                send(reply.now);
            }
            if (!reply.later.empty()) {
                pending.push_back({clock_type::now() + reply.delay, reply.later});
            }
        }
    }

    void send_due()
    {
        const auto now = clock_type::now();
        std::erase_if(pending, [&](const Pending &p) {
            if (p.at > now) {
                return false;
            }
            send(p.data);
            return true;
        });
    }

    [[nodiscard]] clock_type::time_point next_due(clock_type::time_point limit) const
    {
        for (const Pending &p : pending) {
            limit = std::min(limit, p.at);
        }
        return limit;
    }
};

// The script's timing holds on a busy machine: the poller reads each answer
// 10 ms after its request, and a peer or a poller that is not scheduled in
// time turns the exact sequence a test asks for into a missed or a whole
// late answer. Where the process may (root, or an RLIMIT_RTPRIO), the peer
// and the poller it forks run under SCHED_FIFO while a session plays, above
// every normal task; elsewhere at the normal priority, as before.
class RealTime {
  public:
    RealTime()
    {
        sched_param param{};
        param.sched_priority = 10;
        raised_ = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    }
    RealTime(const RealTime &) = delete;
    RealTime &operator=(const RealTime &) = delete;
    RealTime(RealTime &&) = delete;
    RealTime &operator=(RealTime &&) = delete;
    ~RealTime()
    {
        if (raised_) {
            const sched_param param{};
            sched_setscheduler(0, SCHED_OTHER, &param);
        }
    }

  private:
    bool raised_ = false;
};

class Poller : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string dir_template = (fs::temp_directory_path() / "tof-poller-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
        dir_ = dir_template;
        std::array<char, PATH_MAX> name{};
        ASSERT_EQ(openpty(&master_, &slave_, name.data(), nullptr, nullptr), 0);
        slave_name_ = name.data();
        // The poller must not hold the sensors' side: closing it here is
        // how a test hangs up the line.
        ASSERT_EQ(fcntl(master_, F_SETFD, FD_CLOEXEC), 0);
        ASSERT_EQ(fcntl(slave_, F_SETFD, FD_CLOEXEC), 0);
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(slave_);
        close(err_fd_);
        fs::remove_all(dir_);
    }

    void link_device()
    {
        fs::create_symlink(slave_name_, dir_ / "serial0");
    }

    // Starts the poller in the fixture's directory and returns its stdout
    // pipe; its stderr goes to err_fd_. With `read_eio_from` N > 0 it is the
    // test build whose reads of the port fail with EIO from the N-th on.
    int spawn(int read_eio_from = 0)
    {
        std::array<int, 2> out{};
        std::array<int, 2> err{};
        if (pipe2(out.data(), O_CLOEXEC) != 0 || pipe2(err.data(), O_CLOEXEC) != 0) {
            return -1;
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDIN_FILENO);
            dup2(err[1], STDERR_FILENO);
            dup2(out[1], STDOUT_FILENO);
            const char *binary = TOF_POLL_SIM;
            if (read_eio_from > 0) {
                binary = TOF_POLL_READ_EIO;
                setenv("TOF_READ_EIO_FROM", std::to_string(read_eio_from).c_str(), 1);
            }
            if (chdir(dir_.c_str()) == 0) {
                execl(binary, binary, static_cast<char *>(nullptr));
            }
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        err_fd_ = err[0];
        return out[0];
    }

    // What the poller wrote to standard error so far; call it once it ended.
    [[nodiscard]] std::string drain_stderr() const
    {
        std::string err;
        std::array<char, 256> buf{};
        ssize_t n = 0;
        while ((n = read(err_fd_, buf.data(), buf.size())) > 0) {
            err.append(buf.data(), static_cast<std::size_t>(n));
        }
        return err;
    }

    // Closes the sensors' side of the line: the kernel hangs up the
    // poller's side, as it does when a USB adapter is pulled out.
    void hang_up()
    {
        close(master_);
        master_ = -1;
    }

    int stop()
    {
        int status = -1;
        kill(pid_, SIGTERM);
        const auto deadline = clock_type::now() + std::chrono::seconds{2};
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (clock_type::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(1000);
        }
        pid_ = -1;
        return status;
    }

    // Plays `script` until the poller has printed `cycles` poll cycles, or
    // the time is up. Then terminates it, or with `then_hang_up` hangs up
    // the line and waits for it to end by itself (killed after 3 s).
    Session run(const Script &script, std::size_t cycles, bool then_hang_up = false,
                int read_eio_from = 0)
    {
        Session r;
        link_device();
        const RealTime real_time;  // the poller forked now inherits it
        const int out_fd = spawn(read_eio_from);
        if (out_fd < 0) {
            ADD_FAILURE() << "pipe";
            return r;
        }
        Peer peer{master_, script, r.requests, {0, 0}, {}, {}};
        const clock_type::time_point deadline =
            clock_type::now() + std::chrono::seconds(2 + static_cast<long>(cycles));
        bool out_open = true;
        const auto read_out = [&] {
            std::array<char, 512> buf{};
            const ssize_t n = read(out_fd, buf.data(), buf.size());
            if (n > 0) {
                r.out.append(buf.data(), static_cast<std::size_t>(n));
            } else {
                out_open = false;
            }
        };

        while (out_open && cycles_of(r.out).size() < cycles && clock_type::now() < deadline) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                peer.next_due(deadline) - clock_type::now());
            std::array<pollfd, 2> fds{pollfd{master_, POLLIN, 0}, pollfd{out_fd, POLLIN, 0}};
            poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait.count(), 0)));
            if ((fds[0].revents & POLLIN) != 0) {
                peer.receive();
            }
            peer.send_due();
            if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                read_out();
            }
        }
        if (then_hang_up) {
            r.lines_before_hang_up = r.out;
            hang_up();
            const auto end = clock_type::now() + 3s;
            pollfd out_fds{out_fd, POLLIN, 0};
            while (out_open && clock_type::now() < end && poll(&out_fds, 1, 100) >= 0) {
                if ((out_fds.revents & (POLLIN | POLLHUP)) != 0) {
                    read_out();
                }
            }
        }
        r.status = stop();
        r.err = drain_stderr();
        close(out_fd);
        return r;
    }

    fs::path dir_;
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    pid_t pid_ = -1;
    int err_fd_ = -1;
};

TEST_F(Poller, PrintsOkThenCyclesInTableOrder)
{
    const Session r = run(normal_reply, 3);
    ASSERT_EQ(r.out.rfind(ok_line, 0), 0U) << r.out;
    const auto cycles = cycles_of(r.out);
    ASSERT_GE(cycles.size(), 3U) << r.out;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cycles[i], normal_cycle) << "cycle " << i + 1;
    }
    ASSERT_GE(r.requests.size(), 6U);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r.requests[i], bytes_of(i % 2 == 0 ? request_0x50 : request_0x20))
            << "request " << i;
    }
    // Terminated from outside, which is the only way it ends when set up.
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGTERM);
}

struct FaultCase {
    const char *name;
    Reply reply;  // the answer to the first poll of 0x50
    const char *first_cycle;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class PollerFaults : public Poller, public ::testing::WithParamInterface<FaultCase> {};

bytes with(bytes f, std::size_t at, uint8_t value)
{
    f[at] = value;
    return f;
}

TEST_P(PollerFaults, RejectedOrMissingAnswerPrintsNoReading)
{
    const FaultCase &c = GetParam();
    const Session r = run(
        [&](int poll, uint8_t addr) {
            return poll == 1 && addr == 0x50 ? c.reply : normal_reply(poll, addr);
        },
        2);
    const auto cycles = cycles_of(r.out);
    ASSERT_GE(cycles.size(), 2U) << r.out;
    EXPECT_EQ(cycles[0], c.first_cycle);
    EXPECT_EQ(cycles[1], normal_cycle);
}

INSTANTIATE_TEST_SUITE_P(
    FirstAnswerOf0x50, PollerFaults,
    ::testing::Values(FaultCase{"bad_crc",
                                {with(bytes_of(answer_0x50_500), 6, 0x9E), {}, 0ms},
                                "modbus crc error!\r\nTof id:0x20 dist:100mm\r\n\r\n"},
                      FaultCase{"other_sensors_answer",
                                {bytes_of(answer_0x20_100), {}, 0ms},
                                "modbus id error!\r\nTof id:0x20 dist:100mm\r\n\r\n"},
                      FaultCase{"oversized_count",
                                {with(bytes_of(answer_0x50_500), 2, 0x40), {}, 0ms},
                                "modbus length error!\r\nTof id:0x20 dist:100mm\r\n\r\n"},
                      FaultCase{"silent", {{}, {}, 0ms}, "Tof id:0x20 dist:100mm\r\n\r\n"},
                      FaultCase{
                          "short",
                          {bytes(answer_0x50_500.begin(), answer_0x50_500.end() - 1), {}, 0ms},
                          "Tof id:0x20 dist:100mm\r\n\r\n"}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST_F(Poller, LateAnswerLeavesLaterCyclesClean)
{
    // 0x50's first answer: three bytes in time, the rest well after the
    // poller has read and moved on to 0x20.
    const bytes head(answer_0x50_500.begin(), answer_0x50_500.begin() + 3);
    const bytes tail(answer_0x50_500.begin() + 3, answer_0x50_500.end());
    const Session r = run(
        [&](int poll, uint8_t addr) {
            return poll == 1 && addr == 0x50 ? Reply{head, tail, 40ms} : normal_reply(poll, addr);
        },
        4);
    const auto cycles = cycles_of(r.out);
    ASSERT_GE(cycles.size(), 4U) << r.out;
    EXPECT_EQ(cycles[0].find("Tof id:0x50"), std::string::npos) << cycles[0];
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(cycles[i], normal_cycle) << "cycle " << i + 1;
    }
}

TEST_F(Poller, LostPortEndsWithReportWithinOneCycle)
{
    const Session r = run(normal_reply, 2, true);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 255) << "status " << r.status;
    EXPECT_TRUE(r.err.ends_with("\nserial port lost: Input/output error\n")) << r.err;

    // Nothing printed before the hang-up is lost or reordered...
    ASSERT_TRUE(r.out.starts_with(r.lines_before_hang_up));
    const auto cycles = cycles_of(r.lines_before_hang_up);
    ASSERT_GE(cycles.size(), 2U) << r.out;
    for (const std::string &cycle : cycles) {
        EXPECT_EQ(cycle, normal_cycle);
    }
    // ...and after it the poller ends the cycle it was in at most: no
    // further cycle of empty polls, as if the sensors had gone quiet.
    const auto all = cycles_of(r.out);
    EXPECT_LE(all.size(), cycles.size() + 1) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
}

// The port goes away between the flush and the read of a poll: the read
// fails with EIO while the flush before it succeeded.
TEST_F(Poller, LostPortOnReadEndsWithReport)
{
    // Reads 1 and 2 are cycle 1's; the third, 0x50's in cycle 2, fails.
    const Session r = run(normal_reply, 3, false, 3);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 255) << "status " << r.status;
    EXPECT_TRUE(r.err.ends_with("\nserial port lost: Input/output error\n")) << r.err;
    EXPECT_EQ(r.out, std::string(ok_line) + std::string(normal_cycle));
    EXPECT_EQ(r.requests.size(), 3U);
}

TEST_F(Poller, SilentLineIsNotALostPort)
{
    const Session r = run([](int, uint8_t) { return Reply{}; }, 3);
    const auto cycles = cycles_of(r.out);
    ASSERT_GE(cycles.size(), 3U) << r.out;
    for (const std::string &cycle : cycles) {
        EXPECT_EQ(cycle, "\r\n");
    }
    EXPECT_GE(r.requests.size(), 6U);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGTERM) << "status " << r.status;
    EXPECT_EQ(r.err.find("serial port lost"), std::string::npos) << r.err;
}

TEST_F(Poller, SetupFailureExitsWith255AndNoOk)
{
    // No device link in the directory.
    const int out_fd = spawn();
    ASSERT_GE(out_fd, 0);
    std::string out;
    std::array<char, 256> buf{};
    ssize_t n = 0;
    while ((n = read(out_fd, buf.data(), buf.size())) > 0) {
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    close(out_fd);
    int status = -1;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(out, "serial port open faild!\r\n");
}

}  // namespace
