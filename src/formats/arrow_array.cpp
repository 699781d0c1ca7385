/*
 * Gives columnar types their names and widths, reads numeric cells as doubles and builds simple
 * string and list arrays. A DataType nests through its child fields, so to_string and fixed_width
 * call themselves on the children. An Array's type decides how its buffers are read:
 * numeric_as_f64 picks the C++ type from it and sends half floats through half_to_double.
 */
#include "formats/arrow_array.hpp"

#include <cmath>

namespace velmora::formats {

std::string_view type_name(TypeId id) {
    switch (id) {
        case TypeId::Null: return "null";
        case TypeId::Boolean: return "bool";
        case TypeId::Int8: return "int8";
        case TypeId::Int16: return "int16";
        case TypeId::Int32: return "int32";
        case TypeId::Int64: return "int64";
        case TypeId::UInt8: return "uint8";
        case TypeId::UInt16: return "uint16";
        case TypeId::UInt32: return "uint32";
        case TypeId::UInt64: return "uint64";
        case TypeId::Float16: return "halffloat";
        case TypeId::Float32: return "float";
        case TypeId::Float64: return "double";
        case TypeId::Utf8: return "string";
        case TypeId::LargeUtf8: return "large_string";
        case TypeId::Binary: return "binary";
        case TypeId::LargeBinary: return "large_binary";
        case TypeId::FixedSizeBinary: return "fixed_size_binary";
        case TypeId::Date32: return "date32";
        case TypeId::Time32: return "time32";
        case TypeId::Time64: return "time64";
        case TypeId::Timestamp: return "timestamp";
        case TypeId::Decimal: return "decimal";
        case TypeId::Interval: return "interval";
        case TypeId::List: return "list";
        case TypeId::LargeList: return "large_list";
        case TypeId::Struct: return "struct";
        case TypeId::Map: return "map";
        case TypeId::Dictionary: return "dictionary";
    }
    // Reached only by a value outside the enum, as the switch names every TypeId.
    return "unknown";
}

bool DataType::is_numeric() const {
    switch (id) {
        case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
        case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
        case TypeId::Float16: case TypeId::Float32: case TypeId::Float64:
            return true;
        default:
            return false;
    }
}

// A list of nullable int32 items reads "list<item: int32>", and a 16-byte fixed binary
// "fixed_size_binary[16]". Only fields that cannot be null are marked.
std::string DataType::to_string() const {
    std::string out(type_name(id));
    if (id == TypeId::Struct || id == TypeId::List || id == TypeId::LargeList || id == TypeId::Map ||
        id == TypeId::Dictionary) {
        out += "<";
        for (size_t i = 0; i < children.size(); ++i) {
            if (i) out += ", ";
            out += children[i].name;
            out += ": ";
            out += children[i].type.to_string();
            if (!children[i].nullable) out += " not null";
        }
        out += ">";
    } else if (id == TypeId::FixedSizeBinary) {
        out += "[" + std::to_string(byte_width) + "]";
    }
    return out;
}

int32_t fixed_width(const DataType& type) {
    switch (type.id) {
        case TypeId::Boolean: case TypeId::Int8: case TypeId::UInt8: return 1;
        case TypeId::Int16: case TypeId::UInt16: case TypeId::Float16: return 2;
        case TypeId::Int32: case TypeId::UInt32: case TypeId::Float32: case TypeId::Date32:
        case TypeId::Time32: return 4;
        case TypeId::Int64: case TypeId::UInt64: case TypeId::Float64: case TypeId::Time64:
        case TypeId::Timestamp: return 8;
        case TypeId::FixedSizeBinary: case TypeId::Interval: return type.byte_width;
        case TypeId::Decimal: return type.byte_width;  // 0: stored as binary
        // The array holds decoded values, so the width is that of the value type: 4 for int32
        // values, 0 for strings.
        case TypeId::Dictionary:
            return type.children.empty() ? 0 : fixed_width(type.children[0].type);
        default: return 0;
    }
}

double half_to_double(uint16_t h) {
    int sign = (h >> 15) & 1;
    int exp = (h >> 10) & 0x1f;
    int mant = h & 0x3ff;
    double v;
    // Zero and subnormals have no implied leading bit; the mantissa counts units of 2^-24.
    if (exp == 0) {
        v = std::ldexp(double(mant), -24);
    } else if (exp == 31) {
        v = mant ? std::nan("") : INFINITY;
    } else {
        // 0x400 is the implied leading bit, and 25 is the exponent bias of 15 plus the 10 mantissa
        // bits. For 0x3c00, exp is 15 and mant 0, giving 1024 * 2^-10 = 1.
        v = std::ldexp(double(mant | 0x400), exp - 25);
    }
    return sign ? -v : v;
}

uint16_t double_to_half(double v) {
    uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    double a = std::fabs(v);
    if (std::isnan(v)) return sign | 0x7e00;
    // The largest finite half is 65504, and 65520 lies midway between it and 65536; the tie goes
    // to infinity. This bound also keeps the exponent computed below at 30 or less.
    if (a >= 65520.0) return sign | 0x7c00;  // rounds to infinity
    if (a < std::ldexp(1.0, -14)) {
        // Subnormal: units of 2^-24, round half to even.
        double units = std::nearbyint(a * std::ldexp(1.0, 24));
        // Rounding up to 1024 units needs no special case: 0x0400 is the bit pattern of 2^-14, the
        // smallest normal half.
        return sign | uint16_t(units);
    }
    int e;
    double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    // For 1.5, frexp gives m = 0.75 and e = 1, so `scaled` is 1536 and `exp` 15; masking off the
    // leading bit leaves 0x200, and the result is 0x3e00. Ties go to even under the default
    // rounding mode.
    double scaled = std::nearbyint(m * 2048.0);  // 11 significant bits
    // Rounding can carry into a twelfth bit: 0.99999 scales to 2048, becomes 1024 with the
    // exponent one higher, and is stored as 1.
    if (scaled >= 2048.0) {
        scaled /= 2;
        ++e;
    }
    int exp = e - 1 + 15;
    return sign | uint16_t(exp << 10) | (uint16_t(scaled) & 0x3ff);
}

std::optional<double> Array::numeric_as_f64(int64_t i) const {
    if (i < 0 || i >= length || is_null(i)) return std::nullopt;
    if (packed) {
        // A packed array has no slots for nulls, so a row's slot is the number of valid rows
        // before it. With validity 1, 0, 1, row 2 is in slot 1.
        int64_t slot = 0;
        for (int64_t r = 0; r < i; ++r) slot += validity[size_t(r)] != 0;
        i = slot;
    }
    // 64-bit integers beyond 2^53 may lose their low digits as doubles. Booleans, dates, times and
    // decimals give nothing, though they have a fixed width.
    switch (type.id) {
        case TypeId::Int8: return double(value<int8_t>(i));
        case TypeId::Int16: return double(value<int16_t>(i));
        case TypeId::Int32: return double(value<int32_t>(i));
        case TypeId::Int64: return double(value<int64_t>(i));
        case TypeId::UInt8: return double(value<uint8_t>(i));
        case TypeId::UInt16: return double(value<uint16_t>(i));
        case TypeId::UInt32: return double(value<uint32_t>(i));
        case TypeId::UInt64: return double(value<uint64_t>(i));
        case TypeId::Float16: return half_to_double(value<uint16_t>(i));
        case TypeId::Float32: return double(value<float>(i));
        case TypeId::Float64: return value<double>(i);
        default: return std::nullopt;
    }
}

// The result points into `type.children`, so it lasts only as long as that vector is unchanged.
// `index` is left untouched when no name matches.
const Field* find_child(const DataType& type, std::string_view name, size_t* index) {
    for (size_t i = 0; i < type.children.size(); ++i) {
        if (type.children[i].name == name) {
            if (index) *index = i;
            return &type.children[i];
        }
    }
    return nullptr;
}

Array utf8_array(const std::vector<std::string>& values) {
    Array a;
    a.type.id = TypeId::Utf8;
    a.length = int64_t(values.size());
    a.offsets.reserve(values.size() + 1);
    // The leading 0 gives n rows n + 1 offsets: "ab", "" and "c" give 0, 2, 2, 3.
    a.offsets.push_back(0);
    for (const auto& v : values) {
        a.values.insert(a.values.end(), v.begin(), v.end());
        a.offsets.push_back(int64_t(a.values.size()));
    }
    return a;
}

Array list_array(Array items, std::vector<int64_t> offsets) {
    Array a;
    a.type.id = TypeId::List;
    // The type is copied here, before `items` is moved into the children below.
    a.type.children.push_back(Field{"item", items.type, true});
    // Offsets 0, 2, 5 make two rows. Empty offsets make none, and get a single 0 below so that
    // there is still one more offset than rows.
    a.length = offsets.empty() ? 0 : int64_t(offsets.size()) - 1;
    a.offsets = std::move(offsets);
    if (a.offsets.empty()) a.offsets.push_back(0);
    a.children.push_back(std::move(items));
    return a;
}

const Array* RecordBatch::column(std::string_view name) const {
    // Bounded by both vectors, so a field without a column is not found rather than read past the
    // end.
    for (size_t i = 0; i < schema.size() && i < columns.size(); ++i) {
        if (schema[i].name == name) return &columns[i];
    }
    return nullptr;
}

}  // namespace velmora::formats
