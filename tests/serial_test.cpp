// Port setup on a pseudo-terminal pair. The test build of the serial link
// opens "serial0" in the working directory; each test runs in a fresh
// directory where "serial0" is a link to the slave side of a new pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "serial_com.h"

namespace {

namespace fs = std::filesystem;

// Standard output and error of one call, as written to the descriptors.
struct Printed {
    std::string out;
    std::string err;
};

template <typename F>
Printed capture(F &&call)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    std::fflush(stdout);
    std::fflush(stderr);
    Printed p;
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

class SerialSetup : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string dir_template = (fs::temp_directory_path() / "tof-serial-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
        dir_ = dir_template;
        old_cwd_ = fs::current_path();
        fs::current_path(dir_);

        std::array<char, PATH_MAX> name{};
        ASSERT_EQ(openpty(&master_, &slave_, name.data(), nullptr, nullptr), 0);
        slave_name_ = name.data();
        saved_stdin_ = dup(STDIN_FILENO);
        ASSERT_GE(saved_stdin_, 0);
    }

    void TearDown() override
    {
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
        if (fd_com > 0) {
            close(fd_com);
        }
        fd_com = 0;
        close(master_);
        close(slave_);
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }

    void link_device(const std::string &target) const
    {
        fs::create_symlink(target, dir_ / "serial0");
    }

    // Makes descriptor 0 a pipe, as under systemd or in a shell pipeline.
    static void stdin_from_pipe()
    {
        std::array<int, 2> p{};
        ASSERT_EQ(pipe(p.data()), 0);
        dup2(p[0], STDIN_FILENO);
        close(p[0]);
        close(p[1]);
    }

    static int init(Printed &printed)
    {
        int result = 1;
        printed = capture([&] { result = init_com(); });
        return result;
    }

    // Reads from the port until `want` bytes arrived or a second passed.
    [[nodiscard]] static std::vector<uint8_t> read_port(std::size_t want)
    {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            std::array<uint8_t, 64> buf{};
            const ssize_t n = read(fd_com, buf.data(), buf.size());
            if (n > 0) {
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            } else {
                usleep(1000);
            }
        }
        return got;
    }

    fs::path dir_;
    fs::path old_cwd_;
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    int saved_stdin_ = -1;
};

constexpr tcflag_t cflag_cleared = CSIZE | PARENB | CSTOPB;
constexpr tcflag_t iflag_cleared = BRKINT | ICRNL | INPCK | ISTRIP | IXON;
constexpr tcflag_t lflag_cleared = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH;
static_assert(lflag_cleared == 0xFB);

TEST_F(SerialSetup, ChangesOnlyTheNamedFlagsAndKeepsEveryOtherBit)
{
    // Start from a port with every flag of interest set, the ones that must
    // survive as well as the ones that must go.
    termios before{};
    ASSERT_EQ(tcgetattr(slave_, &before), 0);
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    before.c_cflag |= CS7 | PARENB | CSTOPB | CREAD | CLOCAL | CRTSCTS;
    before.c_iflag |= iflag_cleared | IXOFF | IGNPAR;
    before.c_lflag |= lflag_cleared | XCASE | IEXTEN;
    before.c_oflag |= OPOST | ONLCR | OCRNL;
    before.c_cc[VMIN] = 5;
    before.c_cc[VTIME] = 7;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(slave_, &before), 0);  // as the port reports it

    link_device(slave_name_);
    Printed printed;
    ASSERT_EQ(init(printed), 0) << printed.err;
    termios after{};
    ASSERT_EQ(tcgetattr(fd_com, &after), 0);

    EXPECT_EQ(cfgetispeed(&after), B115200);
    EXPECT_EQ(cfgetospeed(&after), B115200);
    constexpr tcflag_t speed_bits = CBAUD | CIBAUD;
    EXPECT_EQ(after.c_cflag & ~speed_bits, ((before.c_cflag & ~cflag_cleared) | CS8) & ~speed_bits);
    EXPECT_EQ(after.c_iflag, before.c_iflag & ~iflag_cleared);
    EXPECT_EQ(after.c_lflag, before.c_lflag & ~lflag_cleared);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_NE(after.c_cflag & CRTSCTS, 0U);
    EXPECT_NE(after.c_iflag & IXOFF, 0U);
    EXPECT_NE(after.c_lflag & XCASE, 0U);

    EXPECT_EQ(after.c_cc[VMIN], 0);
    EXPECT_EQ(after.c_cc[VTIME], 0);
    for (std::size_t i = 0; i < NCCS; ++i) {
        if (i != VMIN && i != VTIME) {
            EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
        }
    }
}

void on_alarm(int /*signo*/) {}

TEST_F(SerialSetup, ReadWithNothingQueuedReturnsAtOnce)
{
    link_device(slave_name_);
    Printed printed;
    ASSERT_EQ(init(printed), 0) << printed.err;

    // A read that blocked would be interrupted by the alarm and fail.
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    alarm(2);
    std::array<uint8_t, 7> buf{};
    const ssize_t n = read(fd_com, buf.data(), buf.size());
    const int err = errno;
    alarm(0);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(n, 0) << "errno " << err;
}

TEST_F(SerialSetup, DropsWhatArrivedBeforeSetupAndPassesEveryByteValueAfter)
{
    link_device(slave_name_);
    const std::string stale = "stale bytes\n";
    ASSERT_EQ(write(master_, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
    usleep(20000);  // let the pty deliver them to the slave's queue
    Printed printed;
    ASSERT_EQ(init(printed), 0) << printed.err;
    // The old settings echoed the stale bytes; drain that before looking for echo.
    ASSERT_EQ(fcntl(master_, F_SETFL, O_NONBLOCK), 0);
    std::array<uint8_t, 256> echo{};
    while (read(master_, echo.data(), echo.size()) > 0) {
    }

    // CR, XON, XOFF, ^C, NL, the erase, kill and EOF characters, and every
    // byte with the eighth bit set.
    std::vector<uint8_t> sent{0x0D, 0x11, 0x13, 0x03, 0x0A, 0x7F, 0x15, 0x04, 0x1A, 0x00};
    for (int b = 0x80; b <= 0xFF; ++b) {
        sent.push_back(static_cast<uint8_t>(b));
    }
    ASSERT_EQ(write(master_, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(read_port(sent.size()), sent);
    std::array<uint8_t, 16> rest{};
    EXPECT_EQ(read(fd_com, rest.data(), rest.size()), 0);

    // Nothing was echoed back to the line.
    EXPECT_LT(read(master_, echo.data(), echo.size()), 1);
}

TEST_F(SerialSetup, FlushComDiscardsQueuedInput)
{
    link_device(slave_name_);
    Printed printed;
    ASSERT_EQ(init(printed), 0) << printed.err;
    const std::array<uint8_t, 4> late{0x01, 0xF4, 0x45, 0x9F};
    ASSERT_EQ(write(master_, late.data(), late.size()), 4);
    usleep(20000);
    EXPECT_TRUE(flush_com());
    const std::array<uint8_t, 2> next{0x20, 0x03};
    ASSERT_EQ(write(master_, next.data(), next.size()), 2);
    EXPECT_EQ(read_port(next.size()), (std::vector<uint8_t>{0x20, 0x03}));
    std::array<uint8_t, 16> rest{};
    EXPECT_EQ(read(fd_com, rest.data(), rest.size()), 0);
}

TEST_F(SerialSetup, FlushComTellsAHungUpPort)
{
    link_device(slave_name_);
    Printed printed;
    ASSERT_EQ(init(printed), 0) << printed.err;
    ASSERT_TRUE(flush_com());
    // The sensors' side goes away: the kernel hangs up the port.
    close(master_);
    master_ = -1;
    errno = 0;
    EXPECT_FALSE(flush_com());
    EXPECT_EQ(errno, EIO);
    // A hung-up port reads as a silent one: only the flush can tell.
    std::array<uint8_t, 8> rx{};
    EXPECT_EQ(read(fd_com, rx.data(), rx.size()), 0);
}

TEST(ComGone, OnlyTheErrorsOfAVanishedPort)
{
    for (const int err : {EIO, ENXIO, ENODEV}) {
        EXPECT_TRUE(com_gone(err)) << std::strerror(err);
    }
    for (const int err : {0, EINTR, EAGAIN, EBADF, EINVAL, ENOTTY, ENOSPC}) {
        EXPECT_FALSE(com_gone(err)) << std::strerror(err);
    }
}

TEST_F(SerialSetup, MissingDeviceSaysSoOnStdoutOnly)
{
    Printed printed;
    EXPECT_EQ(init(printed), -1);
    EXPECT_EQ(printed.out, "serial port open faild!\r\n");
    EXPECT_EQ(printed.err, "");
}

TEST_F(SerialSetup, DeviceThatIsNotATerminalFailsAtTcgetattr)
{
    link_device("/dev/null");
    dup2(slave_, STDIN_FILENO);  // a terminal: no warning about standard input
    Printed printed;
    EXPECT_EQ(init(printed), -1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "tcgetattr: " + std::string(std::strerror(ENOTTY)) + "\n");
}

TEST_F(SerialSetup, StandardInputThatIsNotATerminalIsOnlyAWarning)
{
    link_device(slave_name_);
    stdin_from_pipe();
    Printed printed;
    EXPECT_EQ(init(printed), 0);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "standard input is not a terminal device: " +
                               std::string(std::strerror(ENOTTY)) + "\n");
    EXPECT_GT(fd_com, 0);
}

TEST_F(SerialSetup, StandardInputThatIsATerminalGivesNoWarning)
{
    link_device(slave_name_);
    dup2(slave_, STDIN_FILENO);
    Printed printed;
    EXPECT_EQ(init(printed), 0);
    EXPECT_EQ(printed.err, "");
}

}  // namespace
