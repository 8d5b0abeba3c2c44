/*
 * Turns the simulator's command line into options and works out, byte by byte, what a simulated
 * sensor answers to a Modbus request. parse_options hands each argument to a small checker that
 * either stores a value or sets an error text, and applies fault scripts once the sensors are
 * known. For a request, scripted_fault gives the fault due at a poll number, make_answer builds
 * the frame with that fault worked in, and collide merges the answers of sensors that share an
 * address. Nothing is sent or waited for here: an answer is a list of byte parts with delays in
 * seconds. make_answer leaves the sensor as it is and reports an address change in the answer.
 */
#include "sensors.h"

#include <getopt.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <span>

#include "modbus.h"

namespace sim {

namespace {

// The one register that a function 03 read may ask for; make_answer refuses other reads with an
// exception.
constexpr uint16_t distance_reg = 0x0034;
constexpr uint8_t fn_write_single = 0x06;
constexpr uint8_t exc_illegal_function = 0x01;
constexpr uint8_t exc_illegal_address = 0x02;
constexpr uint8_t exc_illegal_value = 0x03;
constexpr long max_slave_addr = 247;
constexpr int default_delay_ms = 30;
constexpr int default_count = 255;
constexpr int default_short_len = 4;
constexpr int default_garbage_len = 7;

// Indexed by the value of fault_kind, both when parsing and when printing, so the order must match
// the enum. The name "short" belongs to fault_kind::shortened.
constexpr std::array<std::string_view, fault_kind_count> fault_names{
    "none", "silent", "late", "delay", "crc", "addr", "count", "short", "garbage"};

// Whole text as a number in 0..max; decimal, or hexadecimal after 0x.
std::optional<long> parse_int(std::string_view text, long min, long max)
{
    int base = 10;
    bool negative = false;
    // The sign comes off before the 0x test, so that "-0x10" is read as -16.
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // More than two characters are required, so a bare "0x" stays decimal and fails below, where
    // parsing stops at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Parsing has to reach the end of the text, so "12a" is refused and not read as 12. Overflow
    // arrives here through ec.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (negative) {
        value = -value;
    }
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parse_double(std::string_view text, double min)
{
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts "inf" and "nan". A NaN also passes the comparison with min, so isfinite
    // is what stops it.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < min ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Keeps empty fields: "a,,b" gives three and an empty text gives one. The result therefore has at
// least one element, and callers use element 0 without a check. The views point into the caller's
// text and hold no copy.
std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> out;
    for (;;) {
        const auto pos = text.find(sep);
        out.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) {
            return out;
        }
        text.remove_prefix(pos + 1);
    }
}

std::optional<distance_spec> parse_distance(std::string_view text)
{
    const auto f = split(text, ':');
    distance_spec d;
    // A lone number is a constant distance: "500" puts 500 in a and leaves the shape at its
    // default.
    if (f.size() == 1) {
        const auto mm = parse_int(f[0], 0, 65535);
        if (!mm) {
            return std::nullopt;
        }
        d.a = static_cast<double>(*mm);
        return d;
    }
    if (f[0] == "step" && f.size() == 3) {
        const auto start = parse_int(f[1], 0, 65535);
        // The increment may be negative, which makes the distance count down from poll to poll.
        const auto inc = parse_int(f[2], -65535, 65535);
        if (!start || !inc) {
            return std::nullopt;
        }
        d.kind = distance_spec::shape::step;
        d.a = static_cast<double>(*start);
        d.b = static_cast<double>(*inc);
        return d;
    }
    if ((f[0] == "ramp" || f[0] == "wave") && f.size() == 4) {
        const auto a = parse_int(f[1], 0, 65535);
        const auto b = parse_int(f[2], 0, 65535);
        // distance_at divides by the period, so zero is excluded; the shortest one allowed is 1
        // ms.
        const auto period = parse_double(f[3], 0.001);
        if (!a || !b || !period) {
            return std::nullopt;
        }
        d.kind = f[0] == "ramp" ? distance_spec::shape::ramp : distance_spec::shape::wave;
        d.a = static_cast<double>(*a);
        d.b = static_cast<double>(*b);
        d.period_s = *period;
        return d;
    }
    return std::nullopt;
}

// KIND[:ARG][*N] or KIND[:ARG]* (for ever).
std::optional<script_item> parse_item(std::string_view text)
{
    script_item item;
    // The repeat is cut off first, which leaves KIND[:ARG] for the split below. "late:50*3"
    // becomes kind late, argument 50, repeat 3.
    if (const auto star = text.find('*'); star != std::string_view::npos) {
        const auto times = text.substr(star + 1);
        if (times.empty()) {
            // Zero stands for "for ever". That is why a written count starts at 1 and "crc*0" is
            // refused.
            item.repeat = 0;
        } else {
            const auto n = parse_int(times, 1, 1'000'000);
            if (!n) {
                return std::nullopt;
            }
            item.repeat = static_cast<int>(*n);
        }
        text = text.substr(0, star);
    }
    const auto f = split(text, ':');
    if (f.size() > 2) {
        return std::nullopt;
    }
    // Scripts say "ok" for a poll without a fault, while the table calls that kind "none"; both
    // spellings are accepted.
    const std::string_view name = f[0] == "ok" ? "none" : f[0];
    bool known = false;
    for (int k = 0; k < fault_kind_count; ++k) {
        if (fault_names[static_cast<std::size_t>(k)] == name) {
            item.what.kind = static_cast<fault_kind>(k);
            known = true;
        }
    }
    if (!known) {
        return std::nullopt;
    }
    if (f.size() == 2) {
        long min = 0;
        long max = 0;
        switch (item.what.kind) {
        case fault_kind::late:
        case fault_kind::delay:
            max = 60'000;
            break;
        case fault_kind::addr:
        case fault_kind::count:
            max = 255;
            break;
        case fault_kind::shortened:
            // A whole answer to a one-register read has 7 bytes, so 6 is the longest that is still
            // cut short. 0 is allowed and sends nothing.
            max = 6;
            break;
        case fault_kind::garbage:
            // At least one byte, since no garbage at all would be the same as silent.
            min = 1;
            max = 255;
            break;
        default:
            return std::nullopt;  // this kind takes no argument
        }
        const auto arg = parse_int(f[1], min, max);
        if (!arg) {
            return std::nullopt;
        }
        item.what.arg = static_cast<int>(*arg);
    }
    return item;
}

// Splits "ADDR=REST" and checks the address (1..247, a unicast slave).
std::optional<uint8_t> parse_addr_prefix(std::string_view text, std::string_view &rest)
{
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    // Set as soon as an equals sign is found, even if the address then turns out bad, so rest
    // counts only when an address is returned.
    rest = text.substr(eq + 1);
    const auto addr = parse_int(text.substr(0, eq), 1, max_slave_addr);
    if (!addr) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(*addr);
}

// Covers the bytes present at the time of the call, so a field changed before it still gets a
// matching CRC, and a change after it breaks the match. The low byte goes first, as Modbus RTU has
// it.
void append_crc(std::vector<uint8_t> &frame)
{
    const uint16_t crc = factory_crc16(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFFU));
    frame.push_back(static_cast<uint8_t>(crc >> 8U));
}

}  // namespace

// Gives the first match in command-line order, plugged or not. The pointer lasts only until the
// vector grows or is otherwise changed.
sensor *find_sensor(std::vector<sensor> &sensors, uint8_t addr)
{
    const auto found = std::find_if(sensors.begin(), sensors.end(),
                                    [addr](const sensor &s) { return s.addr == addr; });
    return found == sensors.end() ? nullptr : &*found;
}

// Can return more than one sensor, since an address write or plugging one in may put two at the
// same address; collide merges the answers of such a group.
std::vector<sensor *> plugged_at(std::vector<sensor> &sensors, uint8_t addr)
{
    std::vector<sensor *> out;
    for (auto &s : sensors) {
        if (s.plugged && s.addr == addr) {
            out.push_back(&s);
        }
    }
    return out;
}

// The ranges and defaults in this text are written by hand and have to follow the code: 1..247 is
// max_slave_addr, and 1..1000 for the frame gap is checked in set_frame_gap.
std::string usage()
{
    return R"(usage: tof_sim --link PATH --sensor ADDR=DIST[,PROP...] [--sensor ...]
               [--fault ADDR=SCRIPT ...] [--random-faults PCT] [--seed N]
               [--frame-gap MS] [--log FILE]

Simulated Modbus RTU time-of-flight sensors on a pseudo-terminal, linked at
PATH for tof_poll or any other master to open as its serial port.

  --link PATH          where to link the terminal's slave side (required)
  --sensor ADDR=DIST[,PROP...]
                       a sensor; DIST is MM, ramp:FROM:TO:SECS,
                       wave:MID:AMP:SECS or step:START:INC; PROP is
                       addr-reg:REG (a function 06 write of 1..247 to
                       holding register REG moves it to that address at
                       once) or unplugged (off the line until SIGUSR1)
  --fault ADDR=SCRIPT  its faults poll by poll, KIND[:ARG][*N],...; KIND is
                       ok, silent, late, delay, crc, addr, count, short or
                       garbage
  --random-faults PCT  other answers faulty with probability PCT percent
  --seed N             seed of the random faults and garbage (default 1)
  --frame-gap MS       drop bytes that form no request after MS ms of
                       silence (1..1000, default 2)
  --log FILE           log every request and answer to FILE
  --help               this text
  --version            the version

The reference, with the faults' arguments and the log format: man tof_sim
(man/tof_sim.1 in the sources).
)";
}

std::string_view fault_name(fault_kind kind)
{
    return fault_names[static_cast<std::size_t>(kind)];
}

// A negative arg means that none was given, and the kind's default applies. For addr that is the
// sensor's own address with the lowest bit flipped, 0x50 to 0x51, so it differs from the real one.
// Kinds without an argument give -1.
int fault_arg(const fault &f, uint8_t addr)
{
    if (f.arg >= 0) {
        return f.arg;
    }
    switch (f.kind) {
    case fault_kind::late:
    case fault_kind::delay:
        return default_delay_ms;
    case fault_kind::addr:
        return addr ^ 0x01;
    case fault_kind::count:
        return default_count;
    case fault_kind::shortened:
        return default_short_len;
    case fault_kind::garbage:
        return default_garbage_len;
    default:
        return -1;
    }
}

namespace {

// The PROP items of --sensor onto `s`; false with `error` set when one is
// bad or given twice.
bool add_properties(sensor &s, std::span<const std::string_view> props, std::string_view arg,
                    std::string &error)
{
    // Remembers that the word was seen, so that a second one is an error. For addr-reg the filled
    // optional does the same job.
    bool unplugged = false;
    for (const auto prop : props) {
        const auto f = split(prop, ':');
        if (f[0] == "addr-reg" && f.size() == 2 && !s.addr_reg) {
            const auto reg = parse_int(f[1], 0, 0xFFFF);
            // Success goes on with the next property. A bad register number falls through to the
            // error below, just as an unknown property does.
            if (reg) {
                s.addr_reg = static_cast<uint16_t>(*reg);
                continue;
            }
        } else if (prop == "unplugged" && !unplugged) {
            unplugged = true;
            s.plugged = false;
            continue;
        }
        error = "bad property '" + std::string(prop) + "' in --sensor '" + std::string(arg) +
                "': expected addr-reg:REG (0..65535) or unplugged, each once";
        return false;
    }
    return true;
}

// --sensor ADDR=DIST[,PROP...] into opt; false with `error` set when it is bad.
bool add_sensor(options &opt, std::string_view arg, std::string &error)
{
    std::string_view rest;
    const auto addr = parse_addr_prefix(arg, rest);
    if (!addr) {
        error = "bad --sensor '" + std::string(arg) + "': expected ADDR=DIST, ADDR 1..247";
        return false;
    }
    const auto fields = split(rest, ',');
    const auto dist = parse_distance(fields[0]);
    if (!dist) {
        error = "bad distance in --sensor '" + std::string(arg) + "'";
        return false;
    }
    // Starts on the line with an empty script and no address register, which makes it refuse
    // function 06. The properties may change the last two of these.
    sensor s{*addr, *dist, {}, 0, std::nullopt, true};
    if (!add_properties(s, std::span(fields).subspan(1), arg, error)) {
        return false;
    }
    // Sharing an address is what a rehearsal of re-addressing needs, but two
    // sensors on the line at one address from the start is a typing error.
    if (s.plugged && !plugged_at(opt.sensors, *addr).empty()) {
        // Two plugged sensors such as 1=500 and 1=600 end here. With unplugged on one of them both
        // are taken, in either order, because plugged_at skips the one off the line.
        error = "sensor " + std::string(arg.substr(0, arg.find('='))) +
                " given twice (add unplugged to all but one)";
        return false;
    }
    opt.sensors.push_back(s);
    return true;
}

// --fault ADDR=SCRIPT onto its sensor, which must be configured.
bool add_faults(options &opt, std::string_view text, std::string &error)
{
    std::string_view rest;
    const auto addr = parse_addr_prefix(text, rest);
    sensor *s = addr ? find_sensor(opt.sensors, *addr) : nullptr;
    if (s == nullptr) {
        error = "bad --fault '" + std::string(text) + "': ADDR must be a configured sensor";
        return false;
    }
    // find_sensor would silently pick the first of several sensors at the address, so a script for
    // a shared address is refused as ambiguous.
    const auto at_addr = std::count_if(opt.sensors.begin(), opt.sensors.end(),
                                       [&](const sensor &other) { return other.addr == *addr; });
    if (at_addr > 1) {
        error = "bad --fault '" + std::string(text) + "': more than one sensor starts at ADDR";
        return false;
    }
    const auto items = split(rest, ',');
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto item = parse_item(items[i]);
        // An item that repeats for ever must be the last, because scripted_fault would not get to
        // those after it.
        if (!item || (item->repeat == 0 && i + 1 != items.size())) {
            error =
                "bad fault '" + std::string(items[i]) + "' in --fault '" + std::string(text) + "'";
            return false;
        }
        // Appends, so a second --fault for the same address continues the first script. Items
        // added before a bad one stay in opt, which parse_options then discards.
        s->script.push_back(*item);
    }
    return true;
}

bool set_random(options &opt, std::string_view arg, std::string &error)
{
    const auto pct = parse_double(arg, 0);
    // The lower bound is already checked by parse_double. Fractions such as 0.5 are accepted.
    if (!pct || *pct > 100) {
        error = "bad --random-faults '" + std::string(arg) + "': expected 0..100";
        return false;
    }
    opt.random_pct = *pct;
    return true;
}

bool set_seed(options &opt, std::string_view arg, std::string &error)
{
    // Limited to 32 bits, so that the cast below keeps the whole value.
    const auto seed = parse_int(arg, 0, 0xFFFFFFFFL);
    if (!seed) {
        error = "bad --seed '" + std::string(arg) + "'";
        return false;
    }
    opt.seed = static_cast<uint32_t>(*seed);
    return true;
}

bool set_frame_gap(options &opt, std::string_view arg, std::string &error)
{
    const auto ms = parse_int(arg, 1, 1000);
    if (!ms) {
        error = "bad --frame-gap '" + std::string(arg) + "': expected 1..1000 ms";
        return false;
    }
    // Given in milliseconds and kept in seconds: the value 2 becomes 0.002.
    opt.frame_gap_s = static_cast<double>(*ms) / 1000.0;
    return true;
}

}  // namespace

// Returns nothing and sets error on the first bad argument. For --help and --version it returns at
// once with options that may be incomplete, so the caller has to look at what before using them.
std::optional<options> parse_options(int argc, char **argv, asked &what, std::string &error)
{
    const std::span<char *> args(argv, static_cast<std::size_t>(argc));
    options opt;
    what = asked::run;
    // getopt_long returns these values. They start at 1 and stay well below '?', its code for an
    // unknown option or a missing argument, which goes to the default case.
    enum { o_link = 1, o_sensor, o_fault, o_random, o_seed, o_gap, o_log, o_help, o_version };
    static const std::array<option, 10> longopts{{
        {"link", required_argument, nullptr, o_link},
        {"sensor", required_argument, nullptr, o_sensor},
        {"fault", required_argument, nullptr, o_fault},
        {"random-faults", required_argument, nullptr, o_random},
        {"seed", required_argument, nullptr, o_seed},
        {"frame-gap", required_argument, nullptr, o_gap},
        {"log", required_argument, nullptr, o_log},
        {"help", no_argument, nullptr, o_help},
        {"version", no_argument, nullptr, o_version},
        {nullptr, 0, nullptr, 0},
    }};
    // Faults may name a sensor given later on the line: apply them at the end.
    std::vector<std::string_view> faults;
    // Keeps getopt_long from printing its own messages, since the caller gets the text in error.
    // Its position is global state, hence the reset of optind before the scan.
    opterr = 0;
    optind = 1;
    bool ok = true;
    while (ok) {
        const int c = getopt_long(argc, argv, "", longopts.data(), nullptr);
        if (c == -1) {
            break;
        }
        // optarg is null for options without an argument, and a string_view must not be built from
        // a null pointer.
        const std::string_view arg = optarg != nullptr ? optarg : "";
        switch (c) {
        case o_link:
            opt.link = arg;
            break;
        case o_sensor:
            ok = add_sensor(opt, arg, error);
            break;
        case o_fault:
            faults.push_back(arg);
            break;
        case o_random:
            ok = set_random(opt, arg, error);
            break;
        case o_seed:
            ok = set_seed(opt, arg, error);
            break;
        case o_gap:
            ok = set_frame_gap(opt, arg, error);
            break;
        case o_log:
            opt.log_path = arg;
            break;
        case o_help:
            what = asked::help;
            return opt;
        case o_version:
            what = asked::version;
            return opt;
        default:
            error = "unknown option or missing argument: '" +
                    std::string(args[static_cast<std::size_t>(optind - 1)]) + "'";
            ok = false;
        }
    }
    if (!ok) {
        return std::nullopt;
    }
    // What getopt_long leaves over is not an option, and the program takes no plain arguments.
    if (optind < argc) {
        error = "unexpected argument '" + std::string(args[static_cast<std::size_t>(optind)]) + "'";
        return std::nullopt;
    }
    if (opt.link.empty()) {
        error = "--link PATH is required";
        return std::nullopt;
    }
    if (opt.sensors.empty()) {
        error = "at least one --sensor ADDR=DIST is required";
        return std::nullopt;
    }
    // Stops at the first bad script, so error still describes that one. Scripts are applied in the
    // order in which they were given.
    const bool faults_ok = std::all_of(faults.begin(), faults.end(), [&](std::string_view text) {
        return add_faults(opt, text, error);
    });
    if (!faults_ok) {
        return std::nullopt;
    }
    return opt;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a poll count and seconds, named
uint16_t distance_at(const distance_spec &d, uint64_t poll, double t_s)
{
    double v = d.a;
    switch (d.kind) {
    case distance_spec::shape::constant:
        break;
    case distance_spec::shape::ramp: {
        // Runs from 0 up to just below 1 and starts over each period. With ramp:100:200:10, 12.5 s
        // gives phase 0.25 and 125 mm. FROM may be larger than TO, which makes a falling ramp.
        const double phase = std::fmod(t_s, d.period_s) / d.period_s;
        v = d.a + (d.b - d.a) * phase;
        break;
    }
    case distance_spec::shape::wave:
        // Starts at MID and swings by AMP to either side: wave:500:100:8 gives 600 mm after 2 s, a
        // quarter of the period.
        v = d.a + d.b * std::sin(2 * std::numbers::pi * t_s / d.period_s);
        break;
    case distance_spec::shape::step: {
        // Polls count from 1, so the first one shows START without an increment; poll 0 is treated
        // like the first.
        const auto n = static_cast<int64_t>(poll > 0 ? poll - 1 : 0);
        const int64_t raw = static_cast<int64_t>(d.a) + n * static_cast<int64_t>(d.b);
        // Wraps around in both directions instead of stopping at the ends. The remainder of a
        // negative number is negative in C++, hence the second step: step:0:-1 gives -1 at poll 2,
        // which becomes 65535.
        return static_cast<uint16_t>(((raw % 65536) + 65536) % 65536);
    }
    }
    // Clamped before the conversion, because a wave may swing below 0 or above what a register
    // holds: wave:100:500:8 rests at 0 in its trough.
    return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 65535.0)));
}

// Walks the script, adding up repeats until it reaches the item that covers this poll. With
// crc*2,ok*1, polls 1 and 2 give crc and poll 3 gives none. From poll 4 on the script is over and
// the result is empty, which differs from a scripted "none".
std::optional<fault> scripted_fault(const sensor &s, uint64_t poll)
{
    uint64_t first = 1;  // first poll of the current item
    for (const auto &item : s.script) {
        if (item.repeat == 0) {
            return item.what;
        }
        if (poll < first + static_cast<uint64_t>(item.repeat)) {
            return item.what;
        }
        first += static_cast<uint64_t>(item.repeat);
    }
    return std::nullopt;
}

namespace {

// Exception response `code` of sensor `addr` to function `fn`.
answer exception_answer(uint8_t addr, uint8_t fn, uint8_t code)
{
    answer a;
    a.exception = true;
    // The high bit of the function code marks an exception: a refused 0x03 comes back as 0x83.
    // With the CRC the frame has 5 bytes.
    std::vector<uint8_t> frame{addr, static_cast<uint8_t>(fn | 0x80U), code};
    append_crc(frame);
    a.parts.push_back(part{0, frame});
    return a;
}

}  // namespace

// Expects a request of at least 6 bytes whose address and CRC have been dealt with by the caller,
// since it looks at neither. The poll number and the time both go to distance_at, which uses the
// one its shape needs.
answer make_answer(const sensor &s, const std::vector<uint8_t> &req, uint64_t poll, double t_s,
                   fault f, std::mt19937 &rng)
{
    const uint8_t fn = req[1];
    const auto reg = static_cast<uint16_t>((req[2] << 8U) | req[3]);
    const auto value = static_cast<uint16_t>((req[4] << 8U) | req[5]);  // the count, for 0x03
    // Exceptions and write echoes carry no reading; faults do not apply to them.
    if (fn == fn_write_single && s.addr_reg) {
        // Only the configured register can be written. A sensor without one does not get here and
        // refuses function 06 as an illegal function further down.
        if (reg != *s.addr_reg) {
            return exception_answer(s.addr, fn, exc_illegal_address);
        }
        if (value < 1 || value > max_slave_addr) {
            return exception_answer(s.addr, fn, exc_illegal_value);
        }
        answer a;
        // The sensor is const here, so the move is left to the caller. The echo still carries the
        // old address, because it repeats the request.
        a.new_addr = static_cast<uint8_t>(value);
        a.parts.push_back(part{0, req});  // the normal response echoes the request
        return a;
    }
    if (fn != modbus_fn_read_holding) {
        return exception_answer(s.addr, fn, exc_illegal_function);
    }
    // Another count than 1 is refused with the same exception code as a wrong register.
    if (reg != distance_reg || value != 1) {
        return exception_answer(s.addr, fn, exc_illegal_address);
    }

    answer a;
    a.applied = f;

    const uint16_t mm = distance_at(s.distance, poll, t_s);
    // Address, function, byte count 2 and the value with its high byte first: 500 mm is 0x01F4 and
    // goes out as 01 F4. The CRC is added in each case below, because some faults have to come
    // before it and others after.
    std::vector<uint8_t> frame{s.addr, modbus_fn_read_holding, 2, static_cast<uint8_t>(mm >> 8U),
                               static_cast<uint8_t>(mm & 0xFFU)};
    const int arg = fault_arg(f, s.addr);
    switch (f.kind) {
    case fault_kind::none:
        // Set for a clean answer only. The faulty kinds leave it unset, even where the frame they
        // send is complete.
        a.distance = mm;
        append_crc(frame);
        a.parts.push_back(part{0, frame});
        break;
    case fault_kind::silent:
        break;
    // Splits the answer: address, function and byte count go out at once, and the value and CRC
    // follow after the delay, so a master that reads too early finds 3 of the 7 bytes.
    case fault_kind::late:
        append_crc(frame);
        a.parts.push_back(part{0, {frame.begin(), frame.begin() + 3}});
        a.parts.push_back(part{arg / 1000.0, {frame.begin() + 3, frame.end()}});
        break;
    // Holds back the whole frame, which is otherwise correct, unlike late, which splits it.
    case fault_kind::delay:
        append_crc(frame);
        a.parts.push_back(part{arg / 1000.0, frame});
        break;
    case fault_kind::crc:
        append_crc(frame);
        // Inverting a byte of a correct CRC is sure to make it wrong, whatever the data.
        frame.back() = static_cast<uint8_t>(~frame.back());
        a.parts.push_back(part{0, frame});
        break;
    case fault_kind::addr:
        // Changed before the CRC is added, so that the checksum holds and the address alone is
        // wrong. The count fault below works the same way.
        frame[0] = static_cast<uint8_t>(arg);
        append_crc(frame);
        a.parts.push_back(part{0, frame});
        break;
    case fault_kind::count:
        frame[2] = static_cast<uint8_t>(arg);
        append_crc(frame);
        a.parts.push_back(part{0, frame});
        break;
    case fault_kind::shortened:
        append_crc(frame);
        // Cut after the CRC was added, so what remains is the start of a correct frame. The
        // default of 4 keeps the address, function, byte count and the value's high byte.
        frame.resize(static_cast<std::size_t>(arg));
        if (!frame.empty()) {
            a.parts.push_back(part{0, frame});
        }
        break;
    case fault_kind::garbage: {
        // Draws from the caller's generator and so advances it: each garbage answer shifts the
        // random numbers that follow.
        std::uniform_int_distribution<int> byte(0, 255);
        frame.clear();
        for (int i = 0; i < arg; ++i) {
            frame.push_back(static_cast<uint8_t>(byte(rng)));
        }
        a.parts.push_back(part{0, frame});
        break;
    }
    }
    return a;
}

// Overlays the answers as on a shared line where a 0 bit wins over a 1: 0x50 and 0x20 together
// read as 0x00. Delays are ignored and the parts of each answer are joined, as if everyone had
// started at the same moment.
answer collide(const std::vector<answer> &answers)
{
    answer out;
    out.collision = true;
    std::vector<uint8_t> line;
    for (const auto &a : answers) {
        std::vector<uint8_t> bytes;
        for (const auto &p : a.parts) {
            bytes.insert(bytes.end(), p.bytes.begin(), p.bytes.end());
        }
        // Grows to the longest answer so far. 0xFF changes nothing in an AND, so past the end of a
        // shorter answer the longer one's bytes remain as they were.
        line.resize(std::max(line.size(), bytes.size()), 0xFF);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            line[i] &= bytes[i];
        }
    }
    // When every sensor was silent there is nothing to send, but the result is still marked as a
    // collision.
    if (!line.empty()) {
        out.parts.push_back(part{0, line});
    }
    return out;
}

}  // namespace sim
