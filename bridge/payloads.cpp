#include "payloads.h"

#include <sstream>

namespace {

std::string json_string(std::string_view s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string state_topic(const Settings &s, std::string_view node, std::string_view sensor)
{
    return s.topic_prefix + "/" + std::string(node) + "/" + std::string(sensor);
}

std::string status_topic(const Settings &s, std::string_view node)
{
    return s.topic_prefix + "/" + std::string(node) + "/status";
}

std::string discovery_topic(const Settings &s, std::string_view node, std::string_view sensor)
{
    return s.discovery_prefix + "/sensor/tof_poll_" + std::string(node) + "/" +
           std::string(sensor) + "/config";
}

std::string discovery_config(const Settings &s, std::string_view node, std::string_view sensor)
{
    const std::string id = "tof_poll_" + std::string(node);
    std::ostringstream json;
    json << R"({"name":)" << json_string("Distance " + std::string(sensor)) << R"(,"unique_id":)"
         << json_string(id + "_" + std::string(sensor)) << R"(,"object_id":)"
         << json_string(id + "_" + std::string(sensor)) << R"(,"state_topic":)"
         << json_string(state_topic(s, node, sensor))
         << R"(,"device_class":"distance","unit_of_measurement":"mm")"
         << R"(,"state_class":"measurement")";
    if (s.expire_after > 0) {
        json << R"(,"expire_after":)" << s.expire_after;
    }
    json << R"(,"availability_topic":)" << json_string(status_topic(s, node))
         << R"(,"payload_available":"online","payload_not_available":"offline")"
         << R"(,"device":{"identifiers":[)" << json_string(id) << R"(],"name":)"
         << json_string("tof_poll " + std::string(node))
         << R"(,"model":"tof_poll time-of-flight sensors","manufacturer":"tof_poll"}})";
    return json.str();
}

std::string reading_json(std::string_view sensor, uint32_t mm)
{
    return R"({"sensor":")" + std::string(sensor) + R"(","mm":)" + std::to_string(mm) + "}";
}
