#include "reporter/init_status.hpp"

#include "files/atomic_file.hpp"
#include "json/json_write.hpp"
#include "logging/log.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

std::string init_status_text(bool ok, const std::optional<std::string>& error,
                             const JsonNode* resume_reply) {
    if (!ok) {
        std::string out = "{\"ok\":false,\"error\":";
        append_json_string(out, error.value_or(""));
        out += '}';
        return out;
    }
    if (!resume_reply) return "{\"ok\":true}";
    // The members go out laid out as the JSON writer lays them out, written
    // straight from the reply's text: a reply held as a tree costs tens of
    // times its size.
    std::string out = "{\"ok\":true,\"resumed\":true";
    for (const char* key : {"currentStep", "nextImplicitStep", "config", "summary", "metricNames",
                            "metricDefinitions"}) {
        const JsonNode value = resume_reply->find(key);
        if (!value) continue;
        out += ",\"";
        out += key;
        out += "\":";
        (void)value.write_chunks(0, [&out](std::string_view piece) -> Status {
            out += piece;
            return ok_status();
        });
    }
    out += '}';
    return out;
}

void write_init_status(const HeldFolder& run_dir, bool ok,
                       const std::optional<std::string>& error, const JsonNode* resume_reply) {
    const auto path = run_dir / kInitStatusFile;
    if (auto st = write_file_atomically(run_dir, kInitStatusFile, init_status_text(ok, error, resume_reply),
                                        kRunFileOptions); !st)
        log::warn("velmora::reporter", "Failed to write init status file {}: {}", path.string(),
                  st.error().display());
}

}  // namespace velmora
