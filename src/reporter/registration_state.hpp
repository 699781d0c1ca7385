#pragma once
// The run's registration with the service: whether a run start (init or
// resume) is out, and what the service answered, the generation and storage
// key every batch carries, and whether those are on disk yet (the log is
// not cut back before they are, so that sync can resend under them).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velmora {

class Registration {
public:
    bool registered() const { return registered_; }
    bool in_flight() const { return in_flight_; }
    // The key that the service gave the run's data; none before it answered.
    const std::optional<std::string>& storage_key() const { return storage_key_; }
    std::uint32_t generation() const { return generation_; }
    // The generation and storage key are in files/velmora-metadata.json.
    bool metadata_durable() const { return metadata_durable_; }

    // A run start task goes out; false when one is out already.
    bool start() {
        if (in_flight_) return false;
        in_flight_ = true;
        return true;
    }
    // The service registered the run (an init, or a resume reply): its
    // generation and key, not yet on disk.
    void registered_as(std::uint32_t generation, std::string storage_key) {
        generation_ = generation;
        storage_key_ = std::move(storage_key);
        metadata_durable_ = false;
        registered_ = true;
        in_flight_ = false;
    }
    // The run start failed; the flush tick tries again.
    void failed() { in_flight_ = false; }
    // Offline, the run counts as registered without the service.
    void registered_offline() { registered_ = true; }
    void metadata_saved() { metadata_durable_ = true; }

private:
    bool registered_ = false;
    bool in_flight_ = false;
    std::optional<std::string> storage_key_;
    std::uint32_t generation_ = 0;
    bool metadata_durable_ = false;
};

}  // namespace velmora
