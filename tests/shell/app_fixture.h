#pragma once
// An application on a temporary configuration folder, an in-memory credential store, a
// scriptable platform, a recording window and a log captured in memory. Tests end its context in TearDown, so
// every task it started must end promptly.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fake_window.h"
#include "native/fake/fake_platform.h"
#include "shell/app.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace lumetra::test {

class AppTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ctx_.request_stop();
    if (app_) app_->joinTasks();
  }

  // Builds the application; tweak `options` before the first call.
  App& app() {
    if (!app_) {
      if (options.service.empty()) options.service = "http://127.0.0.1:9";
      // No test hands a link to the desktop's browser by chance.
      if (options.opener.empty()) options.opener = "true";
      if (!options.credentials) options.credentials = credentials;
      if (!options.platform) options.platform = platform;
      device();
      signinStore();
      if (!keepTasks) options.startTasks = false;
      app_ = std::make_unique<App>(options, log_.logger());
      app_->attachWindow(&window);
    }
    return *app_;
  }
  // The stores the application is given, opened in the configuration folder on first use
  // (tweak `options.configDir` before).
  DeviceStore& device() {
    if (options.configDir.empty()) options.configDir = dir / "Lumetra";
    if (!options.device) options.device = std::make_shared<DeviceStore>(options.configDir / "device.json");
    return *options.device;
  }
  SigninStore& signinStore() {
    if (options.configDir.empty()) options.configDir = dir / "Lumetra";
    if (!options.signin) {
      options.signin = std::make_shared<SigninStore>(options.configDir / "signin.json",
                                                     options.credentials ? options.credentials : credentials);
    }
    return *options.signin;
  }
  // Start-up: from now on events reach the window.
  void start() { app().startup(ctx_.get_token()); }
  std::stop_token ctx() const { return ctx_.get_token(); }
  // As when the user quits: the application's context ends.
  void endContext() { ctx_.request_stop(); }

  std::vector<std::string> logLines() const { return log_.lines(); }
  std::string logText() const {
    std::string all;
    for (const auto& l : logLines()) all += l;
    return all;
  }
  std::vector<std::string> consoleTexts() {
    std::vector<std::string> out;
    for (const auto& l : app().GetConsole()) out.push_back(l.text);
    return out;
  }
  // The console lines holding `part`, each as "LEVEL TEXT".
  std::vector<std::string> consoleWith(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : app().GetConsole()) {
      if (l.text.find(part) != std::string::npos) out.push_back(l.level + " " + l.text);
    }
    return out;
  }

  TempDir dir;
  AppOptions options;
  // Start-up starts the long-running tasks too (off: tests drive them one by one).
  bool keepTasks = false;
  std::shared_ptr<CredentialStore> credentials = memoryCredentialStore();
  std::shared_ptr<fake::FakePlatform> platform = std::make_shared<fake::FakePlatform>();
  FakeWindow window;

 private:
  std::stop_source ctx_;
  test::LogLines log_{LogLevel::info};  // outlives the application that logs to it
  std::unique_ptr<App> app_;
};

}  // namespace lumetra::test
