#pragma once
// The log target of every reporter message, named once for the folder.

namespace velmora {

inline constexpr const char* kReporterLog = "velmora::reporter";

}  // namespace velmora
