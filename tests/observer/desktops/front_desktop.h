#pragma once
// The desktops whose sources are told of changes over the session bus (GNOME Shell, KWin),
// each on each place (support/desktop_place.h), behind one fixture: the desktop started
// headless by the test, the environment its source reads there as in its own session, and
// the source. The cases every such desktop shares are written once over all of them; each
// desktop's own cases use the same fixture over its places alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gnome_session.h"
#include "kwin_session.h"
#include "native/front.h"
#include "native/linux/front_sources.h"
#include "support/desktop_place.h"
#include "support/log_lines.h"

namespace lumetra::test {

enum class BusDesktop { gnome, kwin };

struct DesktopCase {
  BusDesktop desktop;
  DesktopPlace place;
  std::string name() const { return std::string(desktop == BusDesktop::gnome ? "gnome" : "kwin") + "_" + place.name; }
};

inline void PrintTo(const DesktopCase& c, std::ostream* out) { *out << c.name(); }

// Each of these desktops on each place.
inline std::vector<DesktopCase> desktopCases(std::vector<BusDesktop> desktops = {BusDesktop::gnome, BusDesktop::kwin}) {
  std::vector<DesktopCase> out;
  for (BusDesktop d : desktops) {
    for (const DesktopPlace& p : desktopPlaces()) out.push_back({d, p});
  }
  return out;
}

inline std::string caseName(const ::testing::TestParamInfo<DesktopCase>& p) { return p.param.name(); }

class FrontDesktop : public ::testing::TestWithParam<DesktopCase> {
 protected:
  void SetUp() override {
    if (const std::string why = GetParam().place.missing(); !why.empty()) GTEST_SKIP() << why;
    saved_ = currentEnv();
    fs::path data;
    if (isGnome()) {
      if (!Gnome::available(GetParam().place)) GTEST_SKIP() << "GNOME Shell isn't installed";
      gnome_ = std::make_unique<Gnome>(GetParam().place);
      data = gnome_->dataHome();
      // The source, the installer and the desktop entries read these, as in a GNOME session.
      setEnv("DBUS_SESSION_BUS_ADDRESS", gnome_->busAddress());
      setEnv("XDG_DATA_HOME", data);
      setEnv("XDG_CONFIG_HOME", gnome_->configHome());
      setEnv("GSETTINGS_BACKEND", "keyfile");
    } else {
      if (!KWin::available(GetParam().place)) GTEST_SKIP() << "KWin isn't installed";
      kwin_ = std::make_unique<KWin>(GetParam().place);
      data = kwin_->runDir().parent_path() / "data";
      setEnv("DBUS_SESSION_BUS_ADDRESS", kwin_->busAddress());
      setEnv("XDG_DATA_HOME", data);
      setEnv("XDG_RUNTIME_DIR", kwin_->runDir());
    }
    writeFile(data / "applications" / "lumetra-test-alpha.desktop",
              "[Desktop Entry]\nType=Application\nName=Alpha Notes\nExec=true\n");
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : log_.lines()) std::cerr << "log: " << l;
    }
    source_.reset();
    gnome_.reset();
    kwin_.reset();
    for (const std::string& k : set_) {
      if (auto it = saved_.find(k); it != saved_.end()) {
        ::setenv(k.c_str(), it->second.c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

  bool isGnome() const { return GetParam().desktop == BusDesktop::gnome; }
  // As the source names its desktop to the log and the console.
  std::string desktopName() const { return isGnome() ? "GNOME Shell" : "KWin"; }

  // Starts the desktop as a user's session has it (GNOME Shell with the extension on).
  bool startDesktop() {
    if (!isGnome()) return kwin_->start();
    if (!prepared_ && !gnome_->prepare({})) return false;
    prepared_ = true;
    return gnome_->start();
  }
  void stopDesktop() {
    if (isGnome()) {
      gnome_->stop();
    } else {
      kwin_->stop();
    }
  }
  std::unique_ptr<native::FrontSource> newSource(std::shared_ptr<Logger> log) {
    return isGnome() ? native::gnomeSource(std::move(log)) : native::kwinSource(std::move(log));
  }
  // A GTK3 window of the desktop's own Wayland; on GNOME, an X11 one under Xwayland if asked.
  std::unique_ptr<Proc> window(const std::string& appId, const std::string& title, bool x11 = false) {
    return isGnome() ? gnome_->window(appId, title, x11) : kwin_->window(appId, title);
  }
  bool activate(const std::string& title) { return isGnome() ? gnome_->activate(title) : kwin_->activate(title); }

  std::optional<native::FrontWindow> front() {
    auto f = source_->front({});
    return f ? *f : std::nullopt;
  }
  bool frontIs(const std::string& title) {
    auto f = front();
    return f && f->title == title;
  }

  std::unique_ptr<Gnome> gnome_;
  std::unique_ptr<KWin> kwin_;
  LogLines log_{LogLevel::info};
  std::unique_ptr<native::FrontSource> source_;

 private:
  void setEnv(const std::string& k, const std::string& v) {
    ::setenv(k.c_str(), v.c_str(), 1);
    set_.push_back(k);
  }

  Env saved_;
  std::vector<std::string> set_;
  bool prepared_ = false;
};

}  // namespace lumetra::test
