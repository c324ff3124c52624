#include "native/linux/gnome_extension_state.h"

#include "native/linux/glib_ptr.h"

namespace lumetra::native {

GnomeExtensionInfo readGnomeExtensionInfo(GVariant* reply) {
  GnomeExtensionInfo info;
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{sv})"))) return info;
  VariantPtr dict(g_variant_get_child_value(reply, 0));
  if (g_variant_n_children(dict.get()) == 0) return info;
  GlibPtr<GVariantDict, g_variant_dict_unref> d(g_variant_dict_new(dict.get()));
  gdouble state = 0;
  if (!g_variant_dict_lookup(d.get(), "state", "d", &state)) return info;
  const gchar* error = nullptr;
  if (g_variant_dict_lookup(d.get(), "error", "&s", &error) && error != nullptr) info.error = error;
  // The Shell's ExtensionState: 1 enabled, 2 disabled, 3 error, 4 out of date,
  // 5 downloading, 6 initialized (loaded, never enabled), 7 disabling, 8 enabling.
  switch (static_cast<int>(state)) {
    case 1: info.state = GnomeExtensionInfo::State::active; break;
    case 3: info.state = GnomeExtensionInfo::State::error; break;
    case 4: info.state = GnomeExtensionInfo::State::outOfDate; break;
    case 2: case 6: case 7: info.state = GnomeExtensionInfo::State::off; break;
    default: break;
  }
  return info;
}

std::string gnomeShellNotCovered(int shellMajor) {
  if (shellMajor <= 0 || shellMajor >= kOldestGnomeShell) return {};
  return "Can't see which application is in front: GNOME Shell " + std::to_string(shellMajor) +
         " isn't covered; Lumetra sees it on GNOME Shell " + std::to_string(kOldestGnomeShell) + " and later.";
}

std::string gnomeExtensionAdvice(const GnomeExtensionInfo& info, int shellMajor) {
  if (std::string old = gnomeShellNotCovered(shellMajor); !old.empty()) return old;
  const std::string shell = shellMajor > 0 ? "GNOME Shell " + std::to_string(shellMajor) : "this GNOME Shell";
  switch (info.state) {
    case GnomeExtensionInfo::State::outOfDate:
      return "Can't see which application is in front: " + shell +
             " keeps Lumetra's extension off as out of date (it doesn't list this version). An update of Lumetra "
             "brings one that does.";
    case GnomeExtensionInfo::State::error:
      return "Can't see which application is in front: " + shell + " couldn't load Lumetra's extension" +
             (info.error.empty() ? std::string() : " (" + info.error + ")") +
             ". Remove it in GNOME's Extensions app and choose \"Allow window titles…\" again.";
    case GnomeExtensionInfo::State::off:
      return "Can't see which application is in front: Lumetra's GNOME Shell extension is turned off in GNOME's "
             "Extensions app. Turn it on there, or choose \"Allow window titles…\".";
    case GnomeExtensionInfo::State::active:
    case GnomeExtensionInfo::State::unknown:
      break;
  }
  return {};
}

}  // namespace lumetra::native
