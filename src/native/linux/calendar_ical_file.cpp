#include "native/linux/calendar_ical_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/thunderbird_profiles.h"
#include "native/linux/call_deadline.h"
#include "native/linux/calendar_expand.h"
#include "native/linux/calendar_occurrence.h"
#include "native/linux/calendar_zone.h"
#include "native/linux/glib_ptr.h"

namespace lumetra::native {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using KeyFilePtr = GlibPtr<GKeyFile, g_key_file_free>;

constexpr std::uintmax_t kMaxCalendarFile = 256u << 20;
constexpr std::string_view kResourcePrefix = "akonadi_ical_resource_";

KeyFilePtr keyFile(const fs::path& p) {
  const std::string text = readSettingsFile(p);
  if (text.empty()) return nullptr;
  KeyFilePtr k(g_key_file_new());
  if (!g_key_file_load_from_data(k.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return nullptr;
  return k;
}

std::string keyString(GKeyFile* k, const char* group, const char* key) {
  if (k == nullptr) return {};
  GCharPtr v(g_key_file_get_string(k, group, key, nullptr));
  return v ? std::string(v.get()) : std::string();
}

struct Resource {
  std::string agent;  // "akonadi_ical_resource_0"
  fs::path file;
  std::string name;
};

// The iCalendar file resources set up, in the order of their names.
std::vector<Resource> resources(const CalendarHome& home) {
  std::vector<Resource> out;
  std::error_code ec;
  for (fs::directory_iterator it(home.configHome, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (!n.starts_with(kResourcePrefix) || !n.ends_with("rc") || n.size() <= kResourcePrefix.size() + 2) continue;
    const KeyFilePtr k = keyFile(it->path());
    std::string path = keyString(k.get(), "General", "Path");
    if (path.starts_with("file://")) {
      GCharPtr local(g_filename_from_uri(path.c_str(), nullptr, nullptr));
      path = local ? std::string(local.get()) : std::string();
    }
    if (path.empty()) continue;
    const std::string agent = n.substr(0, n.size() - 2);
    std::string name = keyString(k.get(), "General", "DisplayName");
    if (name.empty()) {
      const KeyFilePtr a = keyFile(home.configHome / "akonadi" / ("agent_config_" + agent));
      name = keyString(a.get(), "Agent", "Name");
    }
    out.push_back(Resource{agent, fs::path(path), name});
  }
  std::sort(out.begin(), out.end(), [](const Resource& a, const Resource& b) { return a.agent < b.agent; });
  return out;
}

// The address of the user's default identity (KDE's emailidentities), or empty.
std::string userAddress(const CalendarHome& home) {
  const KeyFilePtr k = keyFile(home.configHome / "emailidentities");
  if (!k) return {};
  const std::string preferred = keyString(k.get(), "General", "Default Identity");
  gsize n = 0;
  StrvPtr groups(g_key_file_get_groups(k.get(), &n));
  std::string first;
  for (gsize i = 0; i < n; ++i) {
    if (!g_str_has_prefix(groups.get()[i], "Identity")) continue;
    const std::string email = keyString(k.get(), groups.get()[i], "Email Address");
    if (email.empty()) continue;
    if (!preferred.empty() && keyString(k.get(), groups.get()[i], "uoid") == preferred) return email;
    if (first.empty()) first = email;
  }
  return first;
}

Result<std::string> readCalendarFile(const fs::path& p) {
  std::error_code ec;
  const auto type = fs::status(p, ec).type();
  if (type == fs::file_type::not_found) return fail("its file is missing");
  if (type != fs::file_type::regular) return fail("it isn't a file");
  if (fs::file_size(p, ec) > kMaxCalendarFile) return fail("its file is larger than 256 MiB");
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("its file can't be opened");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail("its file can't be read");
  return text;
}

class IcalFiles final : public CalendarClient {
 public:
  std::string_view name() const override { return "KOrganizer"; }
  std::string_view key() const override { return "korganizer"; }
  std::string_view where() const override { return "the iCalendar files of ~/.config/akonadi_ical_resource_*rc"; }

  Result<ClientFound> read(const CalendarRange& range, Json& events) override {
    ClientFound found;
    const std::vector<Resource> all = resources(*range.home);
    if (all.empty()) return found;
    found.found = true;
    const std::string user = userAddress(*range.home);
    for (const Resource& r : all) {
      const std::string title = !r.name.empty() ? r.name : r.file.stem().string();
      const auto why = [&](const std::string& text) {
        return fail("couldn't read the KOrganizer calendar \u201c" + title + "\u201d: " +
                    (text.empty() ? std::string("its reading was cut off") : text));
      };
      auto text = readCalendarFile(r.file);
      if (!text) return why(text.error().text);
      GObjectPtr<ICalComponent> cal(text->find_first_not_of(" \t\r\n") == std::string::npos
                                        ? i_cal_component_new_vcalendar()  // a calendar not yet written to
                                        : i_cal_parser_parse_string(text->c_str()));
      if (!cal || i_cal_component_isa(cal.get()) != I_CAL_VCALENDAR_COMPONENT) {
        return why("it isn't an iCalendar file");
      }
      std::string shown = r.name;
      if (shown.empty()) {
        GObjectPtr<ICalProperty> x(i_cal_component_get_first_property(cal.get(), I_CAL_X_PROPERTY));
        for (; x; x.reset(i_cal_component_get_next_property(cal.get(), I_CAL_X_PROPERTY))) {
          const char* xname = i_cal_property_get_x_name(x.get());
          if (xname != nullptr && g_ascii_strcasecmp(xname, "X-WR-CALNAME") == 0) {
            const char* v = i_cal_property_get_x(x.get());
            if (v != nullptr) shown = v;
            break;
          }
        }
      }
      const CalendarInfo info{shown.empty() ? title : shown, user};
      std::vector<GObjectPtr<ICalComponent>> owned;
      // The file's own components, kept by the file's calendar for as long as it lives.
      for (ICalComponent* c = i_cal_component_get_first_component(cal.get(), I_CAL_VEVENT_COMPONENT); c != nullptr;
           c = i_cal_component_get_next_component(cal.get(), I_CAL_VEVENT_COMPONENT)) {
        owned.emplace_back(c);
      }
      std::vector<ICalComponent*> components;
      for (const auto& c : owned) components.push_back(c.get());
      CalendarZones zones(cal.get());
      CallDeadline deadline(range.limit);
      if (auto x = expandEvents(components, range.from, range.to, range.zone, ZoneLookup{CalendarZones::resolve, &zones},
                                deadline.cancellable(), info, events);
          !x) {
        return why(deadline.ranOut() ? noAnswerWithin(range.limit) : x.error().text);
      }
    }
    return found;
  }
};

}  // namespace

std::unique_ptr<CalendarClient> icalFileCalendars() { return std::make_unique<IcalFiles>(); }

}  // namespace lumetra::native
