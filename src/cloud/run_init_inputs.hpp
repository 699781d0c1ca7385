#pragma once
// The registration inputs of a run, taken from its init fields. The
// reporter registers from its run state, `sync` re-registers from the log's
// init record: both must send the same /ingest/init body, so the mapping is
// written once for any type that carries the init message's fields.

#include <string>
#include <utility>

#include "cloud/run_registration.hpp"

namespace velmora {

template <class InitFields>
InitRunInputs init_run_inputs(std::string run_id, const InitFields& init) {
    InitRunInputs in;
    in.run_id = std::move(run_id);
    in.project = init.project;
    in.name = init.name;
    in.auto_expire_seconds = init.auto_expire_seconds;
    in.tags = init.tags;
    in.notes = init.notes;
    in.group = init.group;
    in.job_type = init.job_type;
    in.config = sanitize_config(init.config);
    in.parent_run_id = init.fork_from;
    in.fork_step = init.fork_step;
    in.sys = init.sys;
    in.git = init.git;
    return in;
}

}  // namespace velmora
