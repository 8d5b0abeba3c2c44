#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "say.h"

namespace {

// A file's text; an error naming it when it is missing, unreadable or a folder.
std::variant<std::string, SettingError> read_file(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        return SettingError{path + ": " + std::strerror(errno)};
    }
    // Opening a folder for reading succeeds on Linux and only the read fails, so without this
    // check a folder would pass for an empty file.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return SettingError{path + ": is a folder, not a file"};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Cuts at the first newline and drops one carriage return before it, so "abc\r\nx" gives "abc".
// Text without a newline is taken whole.
std::string first_line(const std::string &text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// The broker's password: the first line of PASSWORD_FILE (refused when
// others may read it), else of the credential "password", else of
// id.password_fallback. An error naming the setting otherwise.
std::variant<std::string, SettingError> read_password(const Settings &s, const Identity &id)
{
    std::string path = s.password_file;
    const std::string where = s.where("USERNAME");
    if (path.empty()) {
        const char *dir = std::getenv("CREDENTIALS_DIRECTORY");
        if (dir == nullptr && !id.password_fallback.empty()) {
            auto text = read_file(id.password_fallback);
            if (auto *error = std::get_if<SettingError>(&text)) {
                return SettingError{where + "the password: " + error->message};
            }
            return first_line(std::get<std::string>(text));
        }
        if (dir == nullptr) {
            return SettingError{where +
                                "USERNAME is set, but there is no password: set PASSWORD_FILE, "
                                "or pass the credential \"password\""};
        }
        path = std::string(dir) + "/password";
    } else {
        // As ssh refuses a key that others may read.
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077U) != 0) {
            std::array<char, 8> mode{};
            std::snprintf(mode.data(), mode.size(), "%04o", st.st_mode & 07777U);
            return SettingError{s.where("PASSWORD_FILE") + "PASSWORD_FILE " + path +
                                " may be read by others (mode " + mode.data() + "): chmod 600 " +
                                path};
        }
    }
    auto text = read_file(path);
    if (auto *error = std::get_if<SettingError>(&text)) {
        return SettingError{s.where("PASSWORD_FILE") + "PASSWORD_FILE " + error->message};
    }
    return first_line(std::get<std::string>(text));
}

// The node kept in the state folder: "" when none is kept yet, or when what
// is kept cannot be used (empty, torn by a power cut, unreadable), and then
// the line that says what was found.
struct Kept {
    std::string node;
    std::string trouble;
};

Kept kept_node(const std::string &file)
{
    std::ifstream in(file);
    if (!in) {
        if (errno == ENOENT) {
            return {};
        }
        return {"", file + ": cannot be read (" + std::strerror(errno) + ")"};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return {"", file + ": cannot be read"};
    }
    const std::string all = text.str();
    if (all.empty()) {
        return {"", file + ": is empty"};
    }
    // keep_node ends the line: a node cut short has no end.
    std::string node = first_line(all);
    if (all.find('\n') == std::string::npos || !is_node(node)) {
        return {"", file + ": holds no whole node (" + std::to_string(all.size()) + " bytes)"};
    }
    return {node, ""};
}

// Writes text to a new file beside file, flushed, and renames it over file,
// then flushes the folder: a power cut leaves the old file or the new one,
// whole. false, with errno set, when a step fails.
bool replace_durably(const std::string &part, const std::string &file, std::string_view text)
{
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const auto closing = [fd](bool done) {
        const int e = errno;
        close(fd);
        errno = e;
        return done;
    };
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return closing(false);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fsync(fd) != 0) {
        return closing(false);
    }
    if (close(fd) != 0 || std::rename(part.c_str(), file.c_str()) != 0) {
        return false;
    }
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    const int synced = fsync(dir);
    const int e = errno;
    close(dir);
    errno = e;
    return synced == 0;
}

void keep_node(const std::string &file, const std::string &node)
{
    if (!replace_durably(file + ".new", file, node + "\n")) {
        say(file + ": cannot keep the node " + node + " (" + std::strerror(errno) +
            "): it is chosen again at the next start");
    }
}

std::variant<std::string, SettingError> choose_node(const Settings &s, const Identity &id)
{
    if (!s.node.empty()) {
        return s.node;
    }
    const std::string file = id.state_dir.empty() ? std::string() : id.state_dir + "/node";
    Kept kept;
    if (!file.empty()) {
        kept = kept_node(file);
        if (!kept.node.empty()) {
            return kept.node;
        }
    }
    std::array<char, 256> host{};
    gethostname(host.data(), host.size() - 1);
    std::string machine_id;
    std::ifstream in(id.machine_id_file);
    std::getline(in, machine_id);
    auto node = default_node(host.data(), machine_id);
    if (std::holds_alternative<SettingError>(node)) {
        return node;
    }
    if (!file.empty()) {
        // What the bridge kept is its own: a torn file is chosen again, the
        // choice a board with none makes, never the user's to mend.
        const std::string &chosen = std::get<std::string>(node);
        keep_node(file, chosen);
        if (kept.trouble.empty()) {
            say("NODE is not set: this board is " + chosen + ", kept in " + file);
        } else {
            say(kept.trouble + ": chosen again from the host name and machine id: this board is " +
                chosen + ", kept in " + file);
        }
    }
    return std::get<std::string>(node);
}

}  // namespace

Identity identity_from_environment()
{
    Identity id;
    if (const char *dirs = std::getenv("STATE_DIRECTORY"); dirs != nullptr) {
        // systemd separates several folders with colons; without a colon, find returns npos and
        // the whole value is taken.
        const std::string all(dirs);
        id.state_dir = all.substr(0, all.find(':'));
    }
    return id;
}

std::variant<Config, std::string> load_config(const std::string &path, const Identity &id)
{
    auto text = read_file(path);
    if (auto *error = std::get_if<SettingError>(&text)) {
        return error->message;
    }
    auto parsed = parse_settings(std::get<std::string>(text));
    if (auto *error = std::get_if<SettingError>(&parsed)) {
        return path + ": " + error->message;
    }
    Config c;
    c.path = path;
    c.settings = std::get<Settings>(parsed);
    const Settings &s = c.settings;
    auto node = choose_node(s, id);
    if (auto *error = std::get_if<SettingError>(&node)) {
        return path + ": " + error->message;
    }
    c.node = std::get<std::string>(node);
    c.client_id = "tof_mqtt-" + c.node;
    if (!s.username.empty()) {
        auto password = read_password(s, id);
        if (auto *error = std::get_if<SettingError>(&password)) {
            return path + ": " + error->message;
        }
        c.password = std::get<std::string>(password);
    }
    if (!s.ca_file.empty()) {
        struct stat st {};
        if (access(s.ca_file.c_str(), R_OK) != 0) {
            return path + ": " + s.where("CA_FILE") + "CA_FILE " + s.ca_file + ": " +
                   std::strerror(errno);
        }
        if (stat(s.ca_file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return path + ": " + s.where("CA_FILE") + "CA_FILE " + s.ca_file +
                   ": is a folder, not a file of certificates";
        }
    }
    const bool ipv6 = s.broker_host.find(':') != std::string::npos;
    c.broker =
        (ipv6 ? "[" + s.broker_host + "]" : s.broker_host) + ":" + std::to_string(s.broker_port);
    return c;
}

std::string broker_uri(const Config &c)
{
    return (c.settings.tls ? "ssl://" : "tcp://") + c.broker;
}
