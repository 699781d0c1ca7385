#pragma once
// A small MessagePack writer for the records the reporter writes itself.
// The codec's own packer turns integral doubles into integers; the log's
// records keep every double as float64, so their bytes are written here.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_write.hpp"

namespace velmora {

class MsgpackWriter {
public:
    void map(std::uint32_t n);
    void array(std::uint32_t n);
    void str(std::string_view s);
    void u64(std::uint64_t v);  // shortest unsigned form
    void i64(std::int64_t v);   // shortest form; non-negative values as unsigned
    void f64(double v);         // always float64
    void nil();
    void boolean(bool b);
    // JSON by kind: null, bool, unsigned, signed, float64, string, array, map.
    void json(const Json& value);

    std::string& bytes() { return out_; }
    std::string take() { return std::move(out_); }

private:
    void be(std::uint64_t v, int width);
    std::string out_;
};

}  // namespace velmora
