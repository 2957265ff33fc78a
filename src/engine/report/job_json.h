#pragma once
// One job's fields as JSON, under the names every JSON the station writes
// uses: the terminal's --json output and the queue file of job records. The
// reader takes them back by the same names.

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "engine/report/job_summary.h"

namespace kvx {

// The job's fields as one JSON object.
nlohmann::json JobJsonFields(const JobSummary& job);

// Reads JobJsonFields' object back. The fields a job has always had must be
// there; those added later (link_warning, usb_serial, job_start, job_end,
// stage, removed) may be missing, as in a record written before them: a
// failed job without its stage gets JobStage::Unknown. The derived fields
// (port, result_name) are not read. nullopt for a missing or mistyped field.
std::optional<JobSummary> JobFromJsonFields(const nlohmann::json& object);

}  // namespace kvx
