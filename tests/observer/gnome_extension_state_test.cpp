// What GNOME Shell's GetExtensionInfo says of the extension, and the console's words for
// each state that keeps it from answering.
#include "native/linux/gnome_extension_state.h"

#include <gtest/gtest.h>

#include <string>

using namespace lumetra::native;
using State = GnomeExtensionInfo::State;

namespace {

// A reply as the Shell gives it: `(a{sv})`, the state as a double, the error as text.
GVariant* reply(double state, const char* error) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (state >= 0) g_variant_builder_add(&b, "{sv}", "state", g_variant_new_double(state));
  if (error != nullptr) g_variant_builder_add(&b, "{sv}", "error", g_variant_new_string(error));
  return g_variant_ref_sink(g_variant_new("(a{sv})", &b));
}

TEST(GnomeExtensionState, ReadFromTheShellsReply) {
  struct Row {
    const char* what;
    double state;  // below 0: no state in the reply
    const char* error;
    State want;
  };
  const Row rows[] = {
      {"enabled", 1, nullptr, State::active},
      {"disabled by the user", 2, nullptr, State::off},
      {"failed to load, with the Shell's words", 3, "SyntaxError: broken", State::error},
      {"out of date, with an empty error", 4, "", State::outOfDate},
      {"loaded, never enabled", 6, nullptr, State::off},
      {"a reply without a state", -1, nullptr, State::unknown},
      {"an unknown extension: an empty dictionary", -2, nullptr, State::unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    GVariant* r = reply(row.state, row.error);
    const GnomeExtensionInfo info = readGnomeExtensionInfo(r);
    g_variant_unref(r);
    EXPECT_EQ(info.state, row.want);
    EXPECT_EQ(info.error, row.error != nullptr ? row.error : "");
  }
  EXPECT_EQ(readGnomeExtensionInfo(nullptr).state, State::unknown);
}

TEST(GnomeExtensionState, EachStateThatKeepsItFromAnsweringHasItsOwnWords) {
  struct Row {
    const char* what;
    GnomeExtensionInfo info;
    int major;
    std::string want;  // a part of the sentence; empty: nothing to say
  };
  const Row rows[] = {
      {"out of date", {State::outOfDate, ""}, 52, "GNOME Shell 52 keeps Lumetra's extension off as out of date"},
      {"failed to load", {State::error, "SyntaxError: broken"}, 48,
       "GNOME Shell 48 couldn't load Lumetra's extension (SyntaxError: broken)"},
      {"turned off", {State::off, ""}, 51, "turned off in GNOME's Extensions app"},
      {"older than any form covers, whatever its state", {State::unknown, ""}, 42,
       "GNOME Shell 42 isn't covered; Lumetra sees it on GNOME Shell 43 and later"},
      {"the oldest covered", {State::active, ""}, 43, ""},
      {"answering", {State::active, ""}, 51, ""},
      {"unknown to the Shell: the source's own line says it", {State::unknown, ""}, 48, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string said = gnomeExtensionAdvice(row.info, row.major);
    if (row.want.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(row.want), std::string::npos) << said;
      EXPECT_EQ(said.rfind("Can't see which application is in front: ", 0), 0u) << said;
    }
  }
}

}  // namespace
