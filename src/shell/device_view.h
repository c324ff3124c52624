#pragma once
// This computer's settings and access states as the page sees them, made fresh on each call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "native/platform.h"
#include "shell/device_file.h"

namespace lumetra {

struct DeviceState {
  std::string device;
  bool rememberWindow = true;
  bool titles = false;
  std::optional<Frame> frame;
  bool calendar = false;
  std::string calendarAccess;
  bool mail = false;
  std::string mailNote;
  bool places = false;
  std::string placesAccess;
  std::string network;

  // Every key, except "frame" when there is none.
  Json toJson() const;
};

// "off", "denied" or "granted", as the device state writes them.
std::string_view accessText(Access a);

Json frameJson(const Frame& f);

}  // namespace lumetra
