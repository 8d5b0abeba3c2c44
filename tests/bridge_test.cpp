// The bridge's code that needs no broker: the reading lines it takes, its
// settings, the default node and the line splitting.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "input.h"
#include "reading_line.h"
#include "settings.h"

namespace {

// Every line tof_poll can print for a reading (its format, "%x" and "%d"),
// for every address and distance a register holds: a reading exactly for
// the two sensors it polls, with the distance as printed.
TEST(ReadingLine, TakesExactlyWhatTofPollPrintsForItsSensors)
{
    // The longest line, "Tof id:0xff dist:65535mm\r", takes 26 bytes with its NUL, so 64 never
    // truncate one.
    std::array<char, 64> line{};
    for (unsigned addr = 0; addr <= 0xff; ++addr) {
        const bool polled = addr == 0x50 || addr == 0x20;
        // The two polled addresses run through all 65536 distances; the other 254 step by 4099,
        // which gives 16 samples each (0 to 61485) and keeps the test quick. `mm` is wider than 16
        // bits, so it passes 65535 and the loop ends instead of wrapping to 0.
        for (unsigned mm = 0; mm <= 65535; mm += (polled ? 1 : 4099)) {
            // "%x" pads nothing, so address 5 prints as "0x5" and not "0x05". The "\r" stays on
            // the line because LineReader cuts at "\n" only and hands it on.
            std::snprintf(line.data(), line.size(), "Tof id:0x%x dist:%dmm\r", addr,
                          static_cast<int>(mm));
            const auto r = parse_reading(line.data());
            // ASSERT rather than EXPECT: one broken rule would otherwise report up to 65536
            // failures for an address.
            ASSERT_EQ(r.has_value(), polled) << line.data();
            if (r) {
                ASSERT_EQ(r->mm, mm) << line.data();
                ASSERT_EQ(r->sensor, addr == 0x50 ? "0x50" : "0x20");
            }
        }
    }
}

// Near misses of a valid line, each wrong in one respect. 65536 is the first value a 16-bit
// register cannot hold; "042" and "0x050" have zeros that "%d" and "%x" do not print; 0x5, 0xff
// and 0x0 are well formed but not polled. One trailing "\r" is part of a line, a second is not. A
// parser built on a lenient number conversion would let several of these through, such as "+1" or
// " 1".
TEST(ReadingLine, RejectsWhatTofPollNeverPrints)
{
    for (const char *line : {"Tof id:0x50 dist:65536mm",
                             "Tof id:0x50 dist:99999mm",
                             "Tof id:0x50 dist:123456mm",
                             "Tof id:0x50 dist:00042mm",
                             "Tof id:0x50 dist:00mm",
                             "Tof id:0x50 dist:042mm",
                             "Tof id:0x050 dist:42mm",
                             "Tof id:0x05 dist:42mm",
                             "Tof id:0x5 dist:42mm",
                             "Tof id:0xff dist:42mm",
                             "Tof id:0x0 dist:42mm",
                             "Tof id:0X50 dist:42mm",
                             "Tof id:0x50 dist:-1mm",
                             "Tof id:0x50 dist:+1mm",
                             "Tof id:0x50 dist:mm",
                             "Tof id:0x50 dist: 1mm",
                             "Tof id:0x50  dist:1mm",
                             "Tof id:0x50 dist:1mm\r\r",
                             "Tof id:0x50 dist:1mm ",
                             " Tof id:0x50 dist:1mm",
                             "Tof id:0x50 dist:1cm",
                             "Tof id:0x50 dist:1",
                             "Tof id:0x50dist:1mm",
                             "Tof id:0x20 dist:1mmmm",
                             "",
                             "\r",
                             "ok",
                             "modbus crc error!"}) {
        EXPECT_FALSE(parse_reading(line).has_value()) << line;
    }
}

// One reader takes all the chunks in turn, so what each feed leaves unfinished is part of the next
// step's input.
TEST(LineReader, SplitsAcrossChunksAndSkipsLongLinesWhole)
{
    LineReader reader;
    std::vector<std::string> got;
    // Copies each line out at once, so `got` does not depend on how long the view given to the
    // callback stays valid.
    const auto keep = [&got](std::string_view l) { got.emplace_back(l); };
    reader.feed("Tof id:0x50 di", keep);
    // Completes the line cut inside "dist" and brings two more: "ok\r", and an empty line from the
    // lone "\n". Empty lines are delivered, not swallowed.
    reader.feed("st:1mm\r\nok\r\n\n", keep);
    // Exactly max_line characters still pass: the limit is inclusive and leaves the "\n" out of
    // the count.
    reader.feed(std::string(max_line, 'x') + "\n", keep);
    // The same length without its "\n" is not yet too long. The next chunk's "y tail" takes it
    // over the limit, and then the whole line goes, both the part already held and the rest up to
    // "\n". The reading behind it in that chunk must still arrive.
    reader.feed(std::string(max_line, 'y'), keep);
    reader.feed("y tail\nTof id:0x20 dist:2mm\n", keep);
    // No "\n" follows, so this stays in the reader and is missing from the expected lines.
    reader.feed("cut", keep);
    EXPECT_EQ(got, (std::vector<std::string>{"Tof id:0x50 dist:1mm\r", "ok\r", "",
                                             std::string(max_line, 'x'), "Tof id:0x20 dist:2mm"}));
}

// The text mixes the forms a setting may take: spaces around key and value, a "\r" before the line
// end, single and double quotes with a space kept inside them, and an empty value.
TEST(Settings, TakesEverySettingAndFillsTheDefaults)
{
    const auto parsed = parse_settings(
        "# a comment\n\n BROKER_HOST = broker.lan \r\nTLS=yes\nCA_FILE='/etc/ca b.pem'\n"
        "USERNAME=\"pi\"\nPASSWORD_FILE=/etc/pw\nTOPIC_PREFIX=home/tof\nNODE=Pi_1-a\n"
        "DISCOVERY_PREFIX=\nJSON_TOPIC=tof/é\nEXPIRE_AFTER=0\n");
    // The message is evaluated only when the assertion fails, which is when `parsed` holds the
    // error that std::get asks for.
    ASSERT_TRUE(std::holds_alternative<Settings>(parsed)) << std::get<SettingError>(parsed).message;
    const auto &s = std::get<Settings>(parsed);
    EXPECT_EQ(s.broker_host, "broker.lan");
    // The text has no BROKER_PORT, so this is the default that goes with TLS=yes.
    EXPECT_EQ(s.broker_port, 8883);
    EXPECT_TRUE(s.tls);
    EXPECT_EQ(s.ca_file, "/etc/ca b.pem");
    EXPECT_EQ(s.username, "pi");
    EXPECT_EQ(s.password_file, "/etc/pw");
    EXPECT_EQ(s.topic_prefix, "home/tof");
    EXPECT_EQ(s.node, "Pi_1-a");
    EXPECT_EQ(s.discovery_prefix, "");
    EXPECT_EQ(s.json_topic, "tof/é");
    EXPECT_EQ(s.expire_after, 0);
    EXPECT_EQ(s.where("NODE"), "line 9: ");
    EXPECT_EQ(s.where("BROKER_PORT"), "");
}

// A colon alone does not make a port: IPv6 addresses pass bare, also with a zone such as "%eth0",
// while "b.lan:1883" is refused among the bad settings below. Underscores pass as well.
TEST(Settings, TakesHostsOfEveryForm)
{
    for (const char *host : {"192.168.1.10", "fd00::10", "::1", "fe80::1%eth0", "broker",
                             "mqtt.home.arpa", "my_broker-2"}) {
        const auto parsed = parse_settings(std::string("BROKER_HOST=") + host + "\n");
        EXPECT_TRUE(std::holds_alternative<Settings>(parsed)) << host;
    }
}

// One text that parse_settings must refuse. `text` is a std::string and not a C string because one
// case holds a NUL byte.
struct BadCase {
    const char *name;
    std::string text;
    std::string says;    // in the message
    std::string secret;  // never in it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadCase.
void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadSetting : public ::testing::TestWithParam<BadCase> {};

// A message may end up in a log, and a mistyped line can hold a password, so a message names the
// line and the setting but does not quote the value.
TEST_P(BadSetting, IsOneMessageWithTheLineAndNotTheValue)
{
    const BadCase &c = GetParam();
    const auto parsed = parse_settings(c.text);
    ASSERT_TRUE(std::holds_alternative<SettingError>(parsed));
    const std::string &message = std::get<SettingError>(parsed).message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    // An empty `secret` means there is nothing to look for. Without this test the search would
    // find the empty string at position 0 and fail the case.
    if (!c.secret.empty()) {
        EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
    }
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

// The first line of most cases: "line 2" is the one under test.
constexpr const char *host_line = "BROKER_HOST=h\n";

// The NUL case gives its length, 9, since a std::string made from the bare literal would end at
// the NUL. Literals are split after an escape such as "\x1b" because the "b" behind it would be
// read as another hex digit. An unknown key is quoted only when it looks like a key:
// BROKER_PASWORD is named, "hunter2 !" is not. The UTF-8 cases are a stray byte, an overlong "/",
// a surrogate and a cut sequence. The last argument turns `name` into the test's name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bridge, BadSetting,
    ::testing::Values(
        BadCase{"no_host", "TLS=no\n", "BROKER_HOST is not set", ""},
        BadCase{"twice", std::string(host_line) + "BROKER_HOST=h2\n",
                "line 2: BROKER_HOST is set twice (first on line 1)", "h2"},
        BadCase{"port_in_host", "BROKER_HOST=b.lan:1883\n", "line 1: BROKER_HOST has a port",
                "b.lan"},
        BadCase{"scheme", "BROKER_HOST=mqtts://b.lan\n", "line 1: BROKER_HOST has a scheme",
                "b.lan"},
        BadCase{"brackets", "BROKER_HOST=[fd00::99]\n", "in brackets", "fd00::99"},
        BadCase{"not_v6", "BROKER_HOST=fd00::zz\n", "has a port", "zz"},
        BadCase{"space", "BROKER_HOST=a b\n", "line 1: BROKER_HOST is not a host", "a b"},
        BadCase{"long_host", "BROKER_HOST=" + std::string(254, 'a') + "\n", "longer", "aaaa"},
        BadCase{"nul", std::string(host_line) + std::string("NODE=a\0b\n", 9),
                "line 2: holds a NUL byte", ""},
        BadCase{"bare", std::string(host_line) + "hunter2\n", "line 2: not KEY=VALUE", "hunter2"},
        BadCase{"odd_key", std::string(host_line) + "hunter2 !=x\n", "line 2: unknown setting",
                "hunter2"},
        BadCase{"unknown", std::string(host_line) + "BROKER_PASWORD=hunter2\n",
                "unknown setting BROKER_PASWORD", "hunter2"},
        BadCase{"port", std::string(host_line) + "BROKER_PORT=65536\n",
                "line 2: BROKER_PORT is not", "65536"},
        BadCase{"tls", std::string(host_line) + "TLS=maybe\n", "line 2: TLS is not yes or no",
                "maybe"},
        BadCase{"node_dot", std::string(host_line) + "NODE=pi.lan\n", "line 2: NODE", "pi.lan"},
        BadCase{"node_long",
                std::string(host_line) + "NODE=" + std::string(max_node + 1, 'n') + "\n",
                "line 2: NODE", "nnnn"},
        BadCase{"hash", std::string(host_line) + "TOPIC_PREFIX=a/#\n",
                "line 2: TOPIC_PREFIX holds + or #", "a/#"},
        BadCase{"plus", std::string(host_line) + "JSON_TOPIC=a/+/b\n",
                "line 2: JSON_TOPIC holds + or #", "a/+"},
        BadCase{"slash", std::string(host_line) + "JSON_TOPIC=/a\n", "starts or ends with /", ""},
        BadCase{"empty_prefix", std::string(host_line) + "TOPIC_PREFIX=\n",
                "line 2: TOPIC_PREFIX is empty", ""},
        BadCase{"control",
                std::string(host_line) + "TOPIC_PREFIX=a\x1b"
                                         "b\n",
                "control characters", ""},
        BadCase{"c1",
                std::string(host_line) + "TOPIC_PREFIX=a\xc2\x85"
                                         "b\n",
                "control characters", ""},
        BadCase{"del",
                std::string(host_line) + "TOPIC_PREFIX=a\x7f"
                                         "b\n",
                "control characters", ""},
        BadCase{"bad_utf8",
                std::string(host_line) + "TOPIC_PREFIX=a\xff"
                                         "b\n",
                "UTF-8", ""},
        BadCase{"overlong",
                std::string(host_line) + "TOPIC_PREFIX=a\xc0\xaf"
                                         "b\n",
                "UTF-8", ""},
        BadCase{"surrogate",
                std::string(host_line) + "TOPIC_PREFIX=a\xed\xa0\x80"
                                         "b\n",
                "UTF-8", ""},
        BadCase{"cut_utf8", std::string(host_line) + "TOPIC_PREFIX=a\xc3\n", "UTF-8", ""},
        BadCase{
            "long_topic",
            std::string(host_line) + "DISCOVERY_PREFIX=" + std::string(max_topic + 1, 'd') + "\n",
            "longer than 128", "dddd"},
        BadCase{"user_control", std::string(host_line) + "USERNAME=p\ti\n", "line 2: USERNAME", ""},
        BadCase{"ca_no_tls", std::string(host_line) + "CA_FILE=/ca.pem\n",
                "line 2: CA_FILE is set, but TLS", ""},
        BadCase{"pw_no_user", std::string(host_line) + "PASSWORD_FILE=/pw\n",
                "line 2: PASSWORD_FILE is set, but USERNAME", ""},
        BadCase{"expire", std::string(host_line) + "EXPIRE_AFTER=86401\n", "line 2: EXPIRE_AFTER",
                "86401"}),
    [](const auto &info) { return std::string(info.param.name); });

// The machine id tells boards of one host name apart. Neither its trailing newline nor a domain
// behind the host name may change the node, or a board would get a new one when its network names
// it "raspberrypi.lan".
TEST(DefaultNode, DiffersBetweenBoardsOfOneHostNameAndStaysForOne)
{
    const auto a = default_node("raspberrypi", "0123456789abcdef0123456789abcdef\n");
    const auto b = default_node("raspberrypi", "fedcba9876543210fedcba9876543210");
    ASSERT_TRUE(std::holds_alternative<std::string>(a));
    ASSERT_TRUE(std::holds_alternative<std::string>(b));
    const auto &na = std::get<std::string>(a);
    EXPECT_NE(na, std::get<std::string>(b));
    EXPECT_EQ(na, std::get<std::string>(
                      default_node("raspberrypi.lan", "0123456789abcdef0123456789abcdef")));
    EXPECT_TRUE(is_node(na));
    // A host name far over the limit is shortened, not refused, and the result must still pass the
    // check that a NODE setting has to meet.
    const auto long_host = default_node(std::string(200, 'p'), "01");
    ASSERT_TRUE(std::holds_alternative<std::string>(long_host));
    EXPECT_TRUE(is_node(std::get<std::string>(long_host)));
}

// The nodes that boards already have: a change of the derivation renames
// every board whose NODE is unset, and its entities in Home Assistant.
TEST(DefaultNode, IsTheOneBoardsAlreadyHave)
{
    // Host name and machine id as the board gives them, and the node they must yield.
    struct Case {
        const char *host;
        const char *machine_id;
        const char *node;
    };
    // The suffix is six hex digits. "pi.lan" loses its domain but not its suffix, and the long
    // host below gets the same "ba8f7b" from the same id "01": the suffix comes from the id alone.
    for (const Case &c : {
             Case{"raspberrypi", "0123456789abcdef0123456789abcdef\n", "raspberrypi-f213d7"},
             Case{"raspberrypi", "fedcba9876543210fedcba9876543210", "raspberrypi-7c8c86"},
             Case{"pi.lan", "01", "pi-ba8f7b"},
         }) {
        const auto node = default_node(c.host, c.machine_id);
        ASSERT_TRUE(std::holds_alternative<std::string>(node)) << c.host;
        EXPECT_EQ(std::get<std::string>(node), c.node) << c.host << " " << c.machine_id;
    }
    const auto long_host = default_node(std::string(200, 'p'), "01");
    ASSERT_TRUE(std::holds_alternative<std::string>(long_host));
    // "-ba8f7b" takes 7 characters, so the host name is cut to max_node - 7 and the node is
    // exactly max_node long. Cutting the joined string instead would lose the suffix that tells
    // boards apart.
    EXPECT_EQ(std::get<std::string>(long_host), std::string(max_node - 7, 'p') + "-ba8f7b");
}

// An id of white space alone counts as empty. Each case must be an error and not a node without
// its suffix, which two boards could share.
TEST(DefaultNode, FailsWithoutAUsableHostNameOrMachineId)
{
    EXPECT_TRUE(std::holds_alternative<SettingError>(default_node("pi box", "01")));
    EXPECT_TRUE(std::holds_alternative<SettingError>(default_node("", "01")));
    EXPECT_TRUE(std::holds_alternative<SettingError>(default_node("pi", "")));
    EXPECT_TRUE(std::holds_alternative<SettingError>(default_node("pi", " \n")));
}

}  // namespace
