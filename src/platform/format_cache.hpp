// The state of the platform layer: the programs of the format texts met so far, so a
// format read for every record of a file is parsed once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/format.hpp"

namespace platform {

struct CachedFormat {
  Format format;
  IoError error;  // a malformed text is remembered with its error
};

// Hash for lookups by std::string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct State {
  std::unordered_map<std::string, CachedFormat, TextHash, std::equal_to<>> formats;
};
inline State state_{};
inline void reset() { state_ = State{}; }

}  // namespace platform
