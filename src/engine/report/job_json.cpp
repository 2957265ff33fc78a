/*
 * Turns a job summary into one JSON object under fixed field names and reads such an object back.
 * JobJsonFields writes each stored field plus derived text fields (port, local start and end
 * times, result name, stage text) and adds device_seconds and commands only when they are set.
 * JobFromJsonFields demands the long-standing fields and lets later ones default, so a record
 * written before those fields existed still loads.
 */
#include "engine/report/job_json.h"

#include <nlohmann/json.hpp>

namespace kvx {

nlohmann::json JobJsonFields(const JobSummary& j) {
  nlohmann::json o = {{"slot", j.slot},
                      {"port_key", j.portKey},
                      {"device_path", j.devicePath},
                      {"result", j.result},
                      {"colour", j.colour},
                      {"final_text", j.text},
                      {"failure", j.failure},
                      {"link_warning", j.linkWarning},
                      {"bad_pages", j.badPages},
                      {"disk_mib", j.diskMiB},
                      {"fixed_mib", j.fixedMiB},
                      {"bin", j.bin},
                      {"serial", j.serial},
                      {"elapsed_seconds", j.elapsedSeconds},
                      {"port", SlotName(j.slot)},
                      {"job_start", LocalTimeText(j.started)},
                      {"job_end", LocalTimeText(j.ended)},
                      {"usb_serial", j.usbSerial},
                      {"result_name", ResultName(j.result)},
                      {"stage", JobStageText(j)},
                      {"removed", j.removed}};
  // Unset optionals are left out rather than written as null, so the reader's contains checks see
  // them only when a value exists.
  if (j.deviceSeconds) o["device_seconds"] = *j.deviceSeconds;
  if (j.commands) o["commands"] = *j.commands;
  return o;
}

namespace {

// A time field: unset when missing or empty; nullopt for a text in another
// form.
std::optional<std::chrono::system_clock::time_point> TimeField(const nlohmann::json& o,
                                                               const char* name) {
  const std::string text = o.value(name, std::string());
  // A missing or empty time yields the default time_point, which reads as unset, so an older
  // record still loads.
  if (text.empty()) return std::chrono::system_clock::time_point{};
  return ParseLocalTimeText(text);
}

}  // namespace

std::optional<JobSummary> JobFromJsonFields(const nlohmann::json& o) try {
  if (!o.is_object()) return std::nullopt;
  JobSummary j;
  // at() throws on a missing key and get() throws on a wrong type; the catch at the end turns
  // either into nullopt.
  j.slot = o.at("slot").get<int>();
  j.portKey = o.at("port_key").get<std::string>();
  j.devicePath = o.at("device_path").get<std::string>();
  j.result = o.at("result").get<std::int32_t>();
  j.colour = o.at("colour").get<std::string>();
  j.text = o.at("final_text").get<std::string>();
  j.failure = o.at("failure").get<std::string>();
  j.badPages = o.at("bad_pages").get<std::uint32_t>();
  j.diskMiB = o.at("disk_mib").get<std::uint32_t>();
  j.fixedMiB = o.at("fixed_mib").get<std::uint32_t>();
  j.bin = o.at("bin").get<int>();
  j.serial = o.at("serial").get<std::string>();
  j.elapsedSeconds = o.at("elapsed_seconds").get<std::uint32_t>();
  // Added later: a record written before them has none.
  j.linkWarning = o.value("link_warning", std::string());
  j.usbSerial = o.value("usb_serial", std::string());
  const auto started = TimeField(o, "job_start"), ended = TimeField(o, "job_end");
  // Only a nonempty time text in another form rejects the whole record.
  if (!started || !ended) return std::nullopt;
  j.started = *started;
  j.ended = *ended;
  j.removed = o.value("removed", false);
  // A passed job is always Done, whatever stage text the record holds.
  j.stage = j.result == 0 ? JobStage::Done
                          : JobStageFromName(o.value("stage", std::string()));
  // A present but mistyped value throws and rejects the record like a missing required field.
  if (o.contains("device_seconds")) j.deviceSeconds = o["device_seconds"].get<double>();
  if (o.contains("commands")) j.commands = o["commands"].get<std::uint64_t>();
  return j;
} catch (const nlohmann::json::exception&) {
  return std::nullopt;
}

}  // namespace kvx
