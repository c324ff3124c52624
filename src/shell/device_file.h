#pragma once
// The stored device settings, "device.json": read once, served from memory, every change
// written through at once.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace lumetra {

// The window's outer frame. On Linux: the desktop's global coordinates in pixels, origin
// at the top left, x and y the window's top-left corner. (On macOS: global screen points,
// origin at the lower left of the primary display.)
struct Frame {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Frame&) const = default;
};

struct Device {
  bool rememberWindow = true;
  std::optional<Frame> frame;
  bool calendar = false;
  bool mail = false;
  std::optional<SysTime> mailSince;
  bool places = false;

  Json toJson() const;
  // Decodes over the defaults: members present replace them, anything else keeps them.
  static Device fromJson(const nlohmann::json& j);
};

class DeviceStore {
 public:
  // Opens the store at `path` (empty: memory only). Never fails.
  explicit DeviceStore(std::filesystem::path path);

  Device get() const;
  // Runs the change under the store's lock and writes the file. The change must not call
  // back into the store. On error the change still holds in memory.
  Result<> update(const std::function<void(Device&)>& change);
  const std::filesystem::path& path() const { return path_; }

 private:
  mutable std::mutex mu_;
  std::filesystem::path path_;
  Device d_;
};

}  // namespace lumetra
