// The device state as the page sees it, and the access texts.
#include "shell/device_view.h"

namespace lumetra {

Json frameJson(const Frame& f) {
  Json j;
  j["x"] = jsonNumber(f.x);
  j["y"] = jsonNumber(f.y);
  j["w"] = jsonNumber(f.w);
  j["h"] = jsonNumber(f.h);
  return j;
}

Json DeviceState::toJson() const {
  Json j;
  j["device"] = device;
  j["rememberWindow"] = rememberWindow;
  j["titles"] = titles;
  if (frame) j["frame"] = frameJson(*frame);
  j["calendar"] = calendar;
  j["calendarAccess"] = calendarAccess;
  j["mail"] = mail;
  j["mailNote"] = mailNote;
  j["places"] = places;
  j["placesAccess"] = placesAccess;
  j["network"] = network;
  return j;
}

std::string_view accessText(Access a) {
  switch (a) {
    case Access::off: return "off";
    case Access::granted: return "granted";
    case Access::denied: break;
  }
  return "denied";
}

}  // namespace lumetra
