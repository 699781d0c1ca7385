#include "reporter/init_status.hpp"

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

std::string init_status_text(bool ok, const std::optional<std::string>& error,
                             const Json* resume_reply) {
    if (!ok) {
        std::string out = "{\"ok\":false,\"error\":";
        append_json_string(out, error.value_or(""));
        out += '}';
        return out;
    }
    if (!resume_reply) return "{\"ok\":true}";
    Json o = Json::object();
    o["ok"] = true;
    o["resumed"] = true;
    if (resume_reply->is_object()) {
        for (const char* key : {"currentStep", "nextImplicitStep", "config", "summary", "metricNames",
                                "metricDefinitions"}) {
            auto it = resume_reply->find(key);
            if (it != resume_reply->end()) o[key] = *it;
        }
    }
    return json_compact(o);
}

void write_init_status(const HeldFolder& run_dir, bool ok,
                       const std::optional<std::string>& error, const Json* resume_reply) {
    const auto path = run_dir / kInitStatusFile;
    if (auto st = write_file_atomically(run_dir, kInitStatusFile, init_status_text(ok, error, resume_reply),
                                        kRunFileOptions); !st)
        log::warn("velmora::reporter", "Failed to write init status file {}: {}", path.string(),
                  st.error().display());
}

}  // namespace velmora
