#pragma once
// The log target of every sync message, named once for the folder.

namespace velmora {

inline constexpr const char* kSyncLog = "velmora::sync";

}  // namespace velmora
