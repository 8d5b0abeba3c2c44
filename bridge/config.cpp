#include "config.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::variant<std::string, SettingError> read_password(const Settings &s)
{
    std::string path = s.password_file;
    if (path.empty()) {
        const char *dir = std::getenv("CREDENTIALS_DIRECTORY");
        if (dir == nullptr) {
            return SettingError{
                "USERNAME is set, but there is no password: set PASSWORD_FILE, "
                "or pass the credential \"password\""};
        }
        path = std::string(dir) + "/password";
    }
    std::ifstream in(path);
    if (!in) {
        return SettingError{"PASSWORD_FILE " + path + ": " + std::strerror(errno)};
    }
    std::string password;
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

}  // namespace

std::variant<Config, std::string> load_config(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        return path + ": " + std::strerror(errno);
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse_settings(text.str());
    if (auto *error = std::get_if<SettingError>(&parsed)) {
        return path + ": " + error->message;
    }
    Config c;
    c.settings = std::get<Settings>(parsed);
    std::array<char, 256> host{};
    gethostname(host.data(), host.size() - 1);
    auto node = node_name(c.settings, host.data());
    if (auto *error = std::get_if<SettingError>(&node)) {
        return path + ": " + error->message;
    }
    c.node = std::get<std::string>(node);
    if (!c.settings.username.empty()) {
        auto password = read_password(c.settings);
        if (auto *error = std::get_if<SettingError>(&password)) {
            return path + ": " + error->message;
        }
        c.password = std::get<std::string>(password);
    }
    if (!c.settings.ca_file.empty() && access(c.settings.ca_file.c_str(), R_OK) != 0) {
        return path + ": CA_FILE " + c.settings.ca_file + ": " + std::strerror(errno);
    }
    const bool ipv6 = c.settings.broker_host.find(':') != std::string::npos;
    const std::string host_part =
        ipv6 ? "[" + c.settings.broker_host + "]" : c.settings.broker_host;
    c.broker = host_part + ":" + std::to_string(c.settings.broker_port);
    return c;
}

std::string broker_uri(const Config &c)
{
    return (c.settings.tls ? "ssl://" : "tcp://") + c.broker;
}
