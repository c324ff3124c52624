#include "shell/device_file.h"

#include <fstream>
#include <sstream>

#include "core/file_write.h"

namespace lumetra {

namespace {

std::optional<std::string> readWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool readNumber(const nlohmann::json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

}  // namespace

Json Device::toJson() const {
  Json j;
  j["rememberWindow"] = rememberWindow;
  if (frame) {
    Json f;
    f["x"] = jsonNumber(frame->x);
    f["y"] = jsonNumber(frame->y);
    f["w"] = jsonNumber(frame->w);
    f["h"] = jsonNumber(frame->h);
    j["frame"] = f;
  }
  j["calendar"] = calendar;
  j["mail"] = mail;
  if (mailSince) j["mailSince"] = formatTime(*mailSince);
  j["places"] = places;
  return j;
}

Device Device::fromJson(const nlohmann::json& j) {
  Device d;
  if (!j.is_object()) return d;
  readBool(j, "rememberWindow", d.rememberWindow);
  if (auto it = j.find("frame"); it != j.end()) {
    if (it->is_object()) {
      Frame f;
      readNumber(*it, "x", f.x);
      readNumber(*it, "y", f.y);
      readNumber(*it, "w", f.w);
      readNumber(*it, "h", f.h);
      d.frame = f;
    }
  }
  readBool(j, "calendar", d.calendar);
  readBool(j, "mail", d.mail);
  if (auto it = j.find("mailSince"); it != j.end() && it->is_string()) {
    if (auto t = parseTime(it->get<std::string>())) d.mailSince = *t;
  }
  readBool(j, "places", d.places);
  return d;
}

DeviceStore::DeviceStore(std::filesystem::path path) : path_(std::move(path)) {
  if (path_.empty()) return;
  auto text = readWhole(path_);
  if (!text) return;
  if (auto j = parseJson(*text)) d_ = Device::fromJson(*j);
}

Device DeviceStore::get() const {
  std::lock_guard lock(mu_);
  return d_;
}

Result<> DeviceStore::update(const std::function<void(Device&)>& change) {
  std::lock_guard lock(mu_);
  change(d_);
  if (path_.empty()) return {};
  return writeFileAtomic(path_, dumpJsonIndented(d_.toJson()), 0755, 0644);
}

}  // namespace lumetra
