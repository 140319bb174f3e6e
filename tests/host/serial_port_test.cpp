// SPDX-License-Identifier: MIT
#include "host/standin/serial_port.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>

namespace {

using Bytes = std::vector<unsigned char>;

/** A pseudo-terminal pair: the port under test opens the slave by name, the
 *  test plays the far end on the master. */
struct SerialPortTest : ::testing::Test {
    SerialPortTest()
    {
        char name[256] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        slave_name = name;
    }
    ~SerialPortTest() override
    {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }

    // Reads n bytes from the master end, waiting up to a second for each piece.
    Bytes read_master(std::size_t n)
    {
        Bytes out;
        unsigned char buf[512];
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            const ssize_t r = ::read(master, buf, sizeof buf);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // Reads n bytes through the port.
    Bytes read_port(std::size_t n)
    {
        Bytes out;
        unsigned char buf[512];
        while (out.size() < n) {
            const std::size_t r = port.read(buf, sizeof buf, 1000);
            if (r == 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    int master = -1;
    int slave = -1;
    std::string slave_name;
    SerialPort port;
};

// How the port names a holder process: its name and pid.
std::string holder_text(pid_t pid)
{
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name + " (pid " + std::to_string(pid) + ")";
}

// Waits up to ten seconds for a byte on fd; false on time-out or end of file.
bool await_byte(int fd, char* byte)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1 && ::read(fd, byte, 1) == 1;
}

/** A forked child that runs body and then waits until the parent calls
 *  finish(), reporting one byte to the parent when body is done. */
class Child {
public:
    template <typename Body>
    explicit Child(Body body)
    {
        if (::pipe(report_) != 0 || ::pipe(release_) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) {
            ::close(report_[0]);
            ::close(release_[1]);
            char byte = 'x';
            try {
                byte = body();
            } catch (...) {
            }
            if (::write(report_[1], &byte, 1) != 1) ::_exit(1);
            await_byte(release_[0], &byte);
            ::_exit(0);  // without destructors: the kernel releases what body held
        }
        ::close(report_[1]);
        ::close(release_[0]);
    }
    ~Child() { finish(); }
    pid_t pid() const { return pid_; }
    /** The byte body returned ('x' when it threw), 0 when none came. */
    char report()
    {
        char byte = 0;
        return await_byte(report_[0], &byte) ? byte : 0;
    }
    /** Lets the child exit and reaps it; true when it exited with 0. */
    bool finish()
    {
        if (pid_ <= 0) return false;
        ::close(release_[1]);
        ::close(report_[0]);
        int status = 0;
        const bool ok =
            ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }

private:
    pid_t pid_ = -1;
    int report_[2] = {-1, -1};
    int release_[2] = {-1, -1};
};

Bytes every_byte_value()
{
    Bytes b;
    for (int round = 0; round < 4; ++round)
        for (int v = 0; v < 256; ++v) b.push_back(static_cast<unsigned char>(v));
    return b;
}

TEST_F(SerialPortTest, OpenSetsRaw8N1NonBlockingAtTheRequestedBaud)
{
    port.open(slave_name, 19200);
    ASSERT_TRUE(port.is_open());
    EXPECT_EQ(port.path(), slave_name);
    termios tio{};
    ASSERT_EQ(::tcgetattr(port.fd(), &tio), 0);
    EXPECT_EQ(::cfgetispeed(&tio), B19200);
    EXPECT_EQ(::cfgetospeed(&tio), B19200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_NE(::fcntl(port.fd(), F_GETFL) & O_NONBLOCK, 0);
    port.close();
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.fd(), -1);
}

TEST_F(SerialPortTest, TheTtyIsExclusiveWhileThePortIsOpenAndReleasedOnClose)
{
    port.open(slave_name, 9600);
    int exclusive = 0;
    if (::ioctl(port.fd(), TIOCGEXCL, &exclusive) != 0 && errno == ENOSYS)
        GTEST_SKIP() << "TIOCGEXCL is not passed through here (qemu-user)";
    EXPECT_EQ(exclusive, 1);
    port.close();
    // The tty outlives the port (the test's own slave descriptor): released.
    ASSERT_EQ(::ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
}

TEST_F(SerialPortTest, BytesCrossTheLineUnchangedBothWays)
{
    port.open(slave_name, 9600);
    const Bytes data = every_byte_value();
    ASSERT_EQ(::write(master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(read_port(data.size()), data);

    port.write(data.data(), data.size());
    EXPECT_EQ(read_master(data.size()), data);
}

TEST_F(SerialPortTest, ReadTimesOutWithZeroAndNoHangUp)
{
    port.open(slave_name, 9600);
    unsigned char buf[16];
    EXPECT_EQ(port.read(buf, sizeof buf, 20), 0u);
    EXPECT_FALSE(port.hung_up());
    EXPECT_EQ(port.read(buf, sizeof buf, 0), 0u);
    EXPECT_TRUE(port.is_open());
}

TEST_F(SerialPortTest, ReadReturnsZeroAndReportsHangUpWhenTheFarEndCloses)
{
    port.open(slave_name, 9600);
    ::close(master);
    master = -1;
    unsigned char buf[16];
    EXPECT_EQ(port.read(buf, sizeof buf, 1000), 0u);
    EXPECT_TRUE(port.hung_up());
}

TEST_F(SerialPortTest, AHungUpLineIsReportedAtOnceOnEveryReadAndRefusesWrites)
{
    port.open(slave_name, 9600);
    ::close(master);  // the kernel hangs the slave up, as when an adapter is unplugged
    master = -1;
    unsigned char buf[16];
    for (int i = 0; i < 3; ++i) {
        // A line that never hangs up would hold each read for ten seconds
        // and fail it.
        EXPECT_EQ(port.read(buf, sizeof buf, 10000), 0u) << i;
        EXPECT_TRUE(port.hung_up()) << i;
    }
    EXPECT_EQ(port.read(buf, sizeof buf, 0), 0u);
    EXPECT_TRUE(port.hung_up());
    EXPECT_TRUE(port.is_open());
    try {
        port.write(buf, sizeof buf);
        ADD_FAILURE() << "wrote to a line that hung up";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(slave_name + ": write: the line hung up", 0), 0u)
            << e.what();
    }
}

TEST_F(SerialPortTest, OpenFailuresNameThePathAndLeaveThePortClosed)
{
    try {
        port.open("/nonexistent/ttyX", 9600);
        ADD_FAILURE() << "opened a missing tty";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/ttyX"), std::string::npos);
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    EXPECT_FALSE(port.is_open());
    try {
        port.open("/dev/null", 9600);
        ADD_FAILURE() << "took /dev/null for a tty";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/null"), std::string::npos);
    }
    EXPECT_FALSE(port.is_open());
    EXPECT_THROW(port.open(slave_name, 9601), std::invalid_argument);
    EXPECT_FALSE(port.is_open());
}

TEST_F(SerialPortTest, ASecondOpenOfAHeldPortNamesThePortAndItsHolderUntilTheFirstCloses)
{
    port.open(slave_name, 9600);
    port.open(slave_name, 19200);  // reopening the port it holds is no conflict
    SerialPort second;
    try {
        second.open(slave_name, 9600);
        ADD_FAILURE() << "opened a port held by another";
    } catch (const PortInUse& e) {
        EXPECT_EQ(std::string(e.what()), slave_name + ": in use by " + holder_text(::getpid()));
        EXPECT_EQ(e.holder(), ::getpid());
    }
    EXPECT_FALSE(second.is_open());

    const unsigned char b = 0x7E;
    port.write(&b, 1);
    EXPECT_EQ(read_master(1), Bytes{b});
    port.close();
    second.open(slave_name, 9600);
    EXPECT_TRUE(second.is_open());
}

TEST_F(SerialPortTest, APortHeldByAnotherProcessNamesThatProcessAndIsFreedWhenItDies)
{
    Child holder([this] {
        ::prctl(PR_SET_NAME, "port-holder");
        static SerialPort held;  // still open when the child exits
        held.open(slave_name, 9600);
        return 'o';
    });
    ASSERT_EQ(holder.report(), 'o');
    try {
        port.open(slave_name, 9600);
        ADD_FAILURE() << "opened a port another process holds";
    } catch (const PortInUse& e) {
        EXPECT_EQ(std::string(e.what()), slave_name + ": in use by port-holder (pid " +
                                             std::to_string(holder.pid()) + ")");
    }
    ASSERT_TRUE(holder.finish());
    port.open(slave_name, 9600);
    EXPECT_TRUE(port.is_open());
}

// Without root the kernel refuses the open itself (TIOCEXCL, EBUSY); the
// holder is still named. As a user the test above takes this path already.
TEST_F(SerialPortTest, AnUnprivilegedOpenOfAHeldPortNamesTheHolderToo)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(slave_name.c_str(), 0666), 0);
    port.open(slave_name, 9600);
    const std::string expected = slave_name + ": in use by " + holder_text(::getpid());
    Child user([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 'u';
        SerialPort second;
        try {
            second.open(slave_name, 9600);
        } catch (const PortInUse& e) {
            return std::string(e.what()) == expected ? 'y' : 'n';
        } catch (const std::system_error& e) {
            return e.code().value() == EBUSY ? 'b' : 's';
        }
        return 'o';
    });
    // y: PortInUse with the expected text, n: other text, b: a plain EBUSY,
    // s: another error, o: opened, u: could not become a user.
    EXPECT_EQ(user.report(), 'y');
    EXPECT_TRUE(user.finish());
}

TEST_F(SerialPortTest, WriteToALineThatTakesNothingTimesOutInsteadOfHanging)
{
    port.open(slave_name, 9600);
    port.set_write_timeout(50);
    const Bytes block(64 * 1024, 0x55);  // more than a tty buffers; the far end never reads
    try {
        port.write(block.data(), block.size());
        ADD_FAILURE() << "a line that takes nothing took it all";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ETIMEDOUT);
        EXPECT_NE(std::string(e.what()).find(slave_name), std::string::npos);
    }
    EXPECT_TRUE(port.is_open());
}

TEST_F(SerialPortTest, ReadAndWriteOnAClosedPortThrow)
{
    unsigned char b[1] = {0};
    EXPECT_THROW(port.write(b, 1), std::system_error);
    EXPECT_THROW(port.read(b, 1, 0), std::system_error);
}

TEST(SerialPortSpeed, KnowsTheRatesFrom1200To115200AndRefusesOthers)
{
    EXPECT_EQ(SerialPort::speed_for(1200), static_cast<speed_t>(B1200));
    EXPECT_EQ(SerialPort::speed_for(9600), static_cast<speed_t>(B9600));
    EXPECT_EQ(SerialPort::speed_for(115200), static_cast<speed_t>(B115200));
    for (const int bad : {0, -9600, 300, 9601, 230400})
        EXPECT_THROW(SerialPort::speed_for(bad), std::invalid_argument) << bad;
}

struct BaudCase {
    const char* json;   // the value as JSON; a JSON text stands for --baud too
    int baud;           // 0: refused
    const char* shown;  // the value as the message shows it
};

void PrintTo(const BaudCase& c, std::ostream* os)
{
    *os << c.json;
}

class ParseBaud : public ::testing::TestWithParam<BaudCase> {};

TEST_P(ParseBaud, takesTheLineSpeedsAndRefusesAnythingElseNamingTheKey)
{
    const BaudCase& c = GetParam();
    Json::Value v;
    std::string errors;
    const std::string json = c.json;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &v, &errors)) << errors;
    if (c.baud != 0) {
        EXPECT_EQ(parse_baud(v, "protocol.baud_rate"), c.baud);
        EXPECT_NO_THROW(SerialPort::speed_for(c.baud));
        return;
    }
    try {
        parse_baud(v, "protocol.baud_rate");
        ADD_FAILURE() << "took " << c.json;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), std::string("protocol.baud_rate: not a baud rate: ") +
                                             c.shown +
                                             "; use one of 1200, 2400, 4800, 9600, 19200, "
                                             "38400, 57600, 115200");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseBaud,
    ::testing::Values(
        BaudCase{"1200", 1200, ""}, BaudCase{"2400", 2400, ""}, BaudCase{"4800", 4800, ""},
        BaudCase{"9600", 9600, ""}, BaudCase{"19200", 19200, ""}, BaudCase{"38400", 38400, ""},
        BaudCase{"57600", 57600, ""}, BaudCase{"115200", 115200, ""},
        BaudCase{"\"9600\"", 9600, ""}, BaudCase{"\"115200\"", 115200, ""},
        BaudCase{"9601", 0, "9601"}, BaudCase{"300", 0, "300"}, BaudCase{"230400", 0, "230400"},
        BaudCase{"0", 0, "0"}, BaudCase{"-9600", 0, "-9600"}, BaudCase{"9600.5", 0, "9600.5"},
        BaudCase{"9600.0", 0, "9600.0"}, BaudCase{"1e20", 0, "1e+20"},
        BaudCase{"18446744073709551615", 0, "18446744073709551615"}, BaudCase{"true", 0, "true"},
        BaudCase{"null", 0, "null"}, BaudCase{"[9600]", 0, "[9600]"},
        BaudCase{"{\"baud\": 9600}", 0, "{\"baud\":9600}"}, BaudCase{"\"fast\"", 0, "fast"},
        BaudCase{"\"\"", 0, ""}, BaudCase{"\"9601\"", 0, "9601"}, BaudCase{"\" 9600\"", 0, " 9600"},
        BaudCase{"\"9600 \"", 0, "9600 "}, BaudCase{"\"+9600\"", 0, "+9600"},
        BaudCase{"\"-9600\"", 0, "-9600"}, BaudCase{"\"0x2580\"", 0, "0x2580"},
        BaudCase{"\"9600.0\"", 0, "9600.0"}, BaudCase{"\"0000000009600\"", 0, "0000000009600"}));

}  // namespace
