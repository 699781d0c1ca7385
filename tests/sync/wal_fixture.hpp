/*
 * Builds log content in steps: a record function makes a JSON object, pack turns it into
 * MessagePack bytes, and frame puts the payload's length in front. write_wal runs the last two
 * steps over a list, in order. Tests that need damaged or partial logs join framed strings
 * themselves and store them with write_text, which adds no framing.
 */
#pragma once
// Test helpers: SDK records packed by an encoder that is not the reporter's
// (nlohmann's MessagePack writer), and log files in the record framing.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::testing {

using J = nlohmann::ordered_json;

inline std::string pack(const J& message) {
    auto bytes = J::to_msgpack(message);
    return std::string(bytes.begin(), bytes.end());
}

inline J init_record(std::vector<std::string> names, const char* name = "demo") {
    return J{{"type", "init"}, {"project", "proj"}, {"name", name}, {"metric_names", names}};
}
inline J m_record(std::uint64_t step, double time, std::vector<double> values) {
    return J{{"type", "m"}, {"s", step}, {"t", time}, {"v", values}};
}
inline J histogram_record(const char* name, std::uint64_t step, double time) {
    return J{{"type", "histogram"}, {"s", step}, {"t", time}, {"n", name},
             {"bin_edges", {0.0, 0.5, 1.0}}, {"counts", {3, 4}}};
}

// The length is four bytes, highest first, and counts the payload without itself. A payload of 300
// bytes (0x12c) gets the prefix 00 00 01 2c, so the result is 304 bytes long.
inline std::string frame(const std::string& payload) {
    std::string out;
    auto n = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    return out + payload;
}

// Replaces what the file held; unlike write_text, it does not create the parent folder.
inline void write_wal(const std::filesystem::path& path, const std::vector<J>& records) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& r : records) out << frame(pack(r));
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace velmora::testing
