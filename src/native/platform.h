#pragma once
// What the shell asks of the operating system besides its window, its files and the
// network: window titles and what they need, the front-window source, calendar access and
// the calendars' events, location access and the Wi-Fi network's name. An interface that
// the program picks (the Linux layer's desktopPlatform) and a test passes in
// (fake/fake_platform.h); bridgePlatform puts it over the C bridge, where a layer written
// for macOS plugs in. Its types say what they mean; no platform's codes cross it.
// Every call may come from any thread.
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "native/front.h"

namespace lumetra {

// A system authorization: not yet asked, refused, or given.
enum class Access { off, denied, granted };

namespace native {

// The title and document of a process's focused window, whole: the focus record tests
// them, then clips the title.
struct WindowText {
  std::string title;     // may be empty
  std::string document;  // empty where the system keeps none
};

// Why a window's texts can't be told.
enum class NoWindowText {
  badProcess,  // no process has that id (0 or less)
  notAllowed,  // this process may not read window titles now
  unanswered,  // the system didn't answer
  noWindow,    // the process has no window the system tells of
};

using WindowTextResult = std::expected<WindowText, NoWindowText>;

// What setting up window titles did, where the desktop lets this program do it itself.
struct TitlesSetup {
  enum class Outcome {
    none,       // nothing to set up on this desktop
    on,         // set up, and on now
    nextLogin,  // set up, on from the next login
    failed,     // see problem
  };
  Outcome outcome = Outcome::none;
  std::string problem;  // with failed: why, a short phrase
};

// The calendars' events in a time range: a JSON array of event objects, and a note for the
// user that may come beside them (no calendar was found, and where they were looked for).
struct CalendarEvents {
  std::string json;
  std::string note;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- Window titles ----
  // Whether this process may read window titles now. With `prompt`, where the system has
  // a prompt that leads to its access settings, it is shown; never without.
  virtual bool titlesTrusted(bool prompt) = 0;
  // The texts of the focused window of process `pid`.
  virtual WindowTextResult windowText(std::int32_t pid) = 0;
  // While the front window can't be seen: one sentence for the console with what the user
  // can do about it; empty where there is nothing to say (the access is there, or asking
  // for it is the way).
  virtual std::string titlesAdvice() = 0;
  // Whether this desktop has something setUpTitles would set up (which the user is asked
  // about first). Changes nothing.
  virtual bool titlesNeedSetup() = 0;
  virtual TitlesSetup setUpTitles() = 0;

  // ---- What is in front ----
  // The source for the running desktop; null where none can be seen from this build, or
  // where the observer asks another way (a tool the system has).
  virtual std::shared_ptr<FrontSource> frontSource(std::shared_ptr<Logger> log) = 0;

  // ---- Calendars ----
  virtual Access calendarAccess() = 0;
  // Puts up the system's prompt for calendar access, where it has one; returns at once.
  virtual void requestCalendarAccess() = 0;
  // The events of [from, to), Unix seconds; the whole range or an error that says which
  // calendar couldn't be read and why.
  virtual Result<CalendarEvents> calendarEvents(std::time_t from, std::time_t to) = 0;

  // ---- Location and the Wi-Fi network ----
  // The access that the Wi-Fi network's name needs.
  virtual Access locationAccess() = 0;
  virtual void requestLocationAccess() = 0;
  // The name of the Wi-Fi network this computer is on; empty for none.
  virtual std::string wifiName() = 0;
};

// The platform over the C bridge (bridge.h): what a program links with a layer that
// implements the bridge's functions. It has no front-window source: the observer asks the
// system's tool for what is in front, and this platform for the window's texts.
std::shared_ptr<Platform> bridgePlatform();

}  // namespace native
}  // namespace lumetra
