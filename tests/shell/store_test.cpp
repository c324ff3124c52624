#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/device_file.h"
#include "shell/save.h"
#include "shell/signin_store.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace lumetra;
using lumetra::test::TempDir;

namespace {

using lumetra::test::readFile;
using lumetra::test::writeFile;

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A credential store that can be told to fail, standing in for a missing Secret Service.
class FailingStore : public CredentialStore {
 public:
  Result<std::string> load(const std::string&) override { return fail("credential store: no secret service"); }
  Result<> store(const std::string&, const std::string&) override { return fail("credential store: no secret service"); }
  Result<> remove(const std::string&) override { return fail("credential store: no secret service"); }
};

// A credential store whose reads wait until the test opens it, as a locked keyring waits
// for its unlock prompt, and then answer with the token or, the first `failures` times,
// with an error.
class GatedStore : public CredentialStore {
 public:
  explicit GatedStore(int failures = 0) : failures_(failures) {}
  Result<std::string> load(const std::string&) override {
    std::unique_lock lock(mu_);
    ++loads_;
    cv_.wait(lock, [&] { return open_; });
    if (failures_ > 0) {
      --failures_;
      return fail("credential store: no answer within 15s", ErrorKind::timeout);
    }
    return std::string("tok");
  }
  Result<> store(const std::string&, const std::string&) override { return {}; }
  Result<> remove(const std::string&) override { return {}; }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int failures_;
  int loads_ = 0;
};

}  // namespace

TEST(DeviceStore, DefaultsAndLenientDecoding) {
  TempDir dir;
  const auto path = dir / "Lumetra/device.json";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Device want;
  } cases[] = {
      {"no file", std::nullopt, Device{}},
      {"only calendar", R"({"calendar": true})", Device{.calendar = true}},
      {"not JSON", "{{{", Device{}},
      {"wrong types keep defaults", R"({"rememberWindow": "no", "mail": 1, "places": true})", Device{.places = true}},
      {"unknown members ignored", R"({"colour": "red", "rememberWindow": false})", Device{.rememberWindow = false}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.path() / "Lumetra");
    if (c.file) writeFile(path, *c.file);
    DeviceStore store(path);
    const Device d = store.get();
    EXPECT_EQ(d.rememberWindow, c.want.rememberWindow) << c.name;
    EXPECT_EQ(d.calendar, c.want.calendar) << c.name;
    EXPECT_EQ(d.mail, c.want.mail) << c.name;
    EXPECT_EQ(d.places, c.want.places) << c.name;
    EXPECT_FALSE(d.frame) << c.name;
  }
  // Nothing is written until the first change.
  std::filesystem::remove_all(dir.path() / "Lumetra");
  DeviceStore untouched(path);
  (void)untouched.get();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DeviceStore, FileFormModesAndFrameRemoval) {
  TempDir dir;
  const auto path = dir / "Lumetra/device.json";
  const mode_t oldMask = umask(022);
  DeviceStore store(path);
  ASSERT_TRUE(store.update([](Device& d) {
    d.frame = Frame{10, 20.5, 1200, 1000.7};
    d.mailSince = SysTime(std::chrono::seconds(1700000000));
  }));
  umask(oldMask);
  const std::string text = readFile(path);
  EXPECT_TRUE(text.starts_with("{\n  \"rememberWindow\": true,\n  \"frame\": {\n    \"x\": 10,\n    \"y\": 20.5,\n"))
      << text;
  EXPECT_NE(text.find("\"w\": 1200,\n    \"h\": 1000.7\n  },\n  \"calendar\": false,\n  \"mail\": false,\n"
                      "  \"mailSince\": \""),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\"places\": false\n}")) << text;  // no newline after the brace
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(path.parent_path()), 0755u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  ASSERT_TRUE(store.update([](Device& d) {
    d.rememberWindow = false;
    d.frame.reset();
  }));
  EXPECT_EQ(readFile(path).find("frame"), std::string::npos);

  // Read back as written.
  DeviceStore again(path);
  EXPECT_FALSE(again.get().rememberWindow);
  ASSERT_TRUE(again.get().mailSince);
  EXPECT_EQ(*again.get().mailSince, SysTime(std::chrono::seconds(1700000000)));
}

TEST(DeviceStore, WriteErrorKeepsTheChangeInMemory) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  std::filesystem::create_directories(dir / "ro");
  chmod((dir / "ro").c_str(), 0555);
  DeviceStore store(dir / "ro/Lumetra/device.json");
  auto r = store.update([](Device& d) { d.mail = true; });
  EXPECT_FALSE(r);
  EXPECT_TRUE(store.get().mail);
}

TEST(DeviceStore, UnwritableFolderIsAnError) {
  TempDir dir;
  // A file where the folder should be: no user, root included, can create the folder.
  writeFile(dir / "Lumetra", "not a folder");
  DeviceStore store(dir / "Lumetra/device.json");
  auto r = store.update([](Device& d) { d.calendar = true; });
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_TRUE(store.get().calendar);
}

TEST(DeviceStore, MemoryOnlyWithoutAPath) {
  DeviceStore store({});
  EXPECT_TRUE(store.update([](Device& d) { d.places = true; }));
  EXPECT_TRUE(store.get().places);
}

TEST(SigninStore, TokenLivesInTheCredentialStoreOnly) {
  TempDir dir;
  auto creds = memoryCredentialStore();
  const auto path = dir / "Lumetra/signin.json";
  const mode_t oldMask = umask(022);
  SigninStore store(path, creds);
  ASSERT_TRUE(store.save("https://svc.example", "secret-token-1", "", ""));
  umask(oldMask);
  EXPECT_EQ(readFile(path), "{\n  \"service\": \"https://svc.example\"\n}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(*creds->load("https://svc.example"), "secret-token-1");

  SigninStore reopened(path, creds);
  EXPECT_EQ(reopened.token("https://svc.example"), "secret-token-1");
  EXPECT_EQ(reopened.token("https://other.example"), "");  // never used for another service
  EXPECT_EQ(reopened.token("https://svc.example/"), "");   // byte for byte

  ASSERT_TRUE(reopened.clear());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(*creds->load("https://svc.example"), "");
  EXPECT_TRUE(reopened.clear());  // a missing file is no error
}

TEST(SigninStore, AFailedRemovalIsToldAsTheOtherStoreErrors) {
  TempDir dir;
  const auto path = dir / "Lumetra/signin.json";
  SigninStore store(path, memoryCredentialStore());
  ASSERT_TRUE(store.save("https://svc.example", "t", "", ""));
  // Something that no one, root included, can remove as a file: a folder with a file in it.
  std::filesystem::remove(path);
  writeFile(path / "inside", "x");
  auto r = store.clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "remove " + path.string() + ": directory not empty");
  EXPECT_EQ(store.token("https://svc.example"), "");
}

TEST(SigninStore, OldTokenMemberIsReadThenMovedOnSave) {
  TempDir dir;
  auto creds = memoryCredentialStore();
  const auto path = dir / "Lumetra/signin.json";
  writeFile(path, R"({"service": "https://svc.example", "token": "old-token", "name": "Ada", "email": "ada@x.org"})");
  SigninStore store(path, creds);
  EXPECT_EQ(store.token("https://svc.example"), "old-token");
  EXPECT_EQ(store.get().name, "Ada");
  const auto f = store.get();
  ASSERT_TRUE(store.save(f.service, f.token, f.name, f.email));
  const std::string text = readFile(path);
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
  EXPECT_EQ(text, "{\n  \"service\": \"https://svc.example\",\n  \"name\": \"Ada\",\n  \"email\": \"ada@x.org\"\n}");
  EXPECT_EQ(*creds->load("https://svc.example"), "old-token");
}

TEST(SigninStore, CredentialStoreFailureIsAWriteErrorAndNoFileIsWritten) {
  TempDir dir;
  const auto path = dir / "Lumetra/signin.json";
  SigninStore store(path, std::make_shared<FailingStore>());
  auto r = store.save("https://svc.example", "tok", "Ada", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("credential store"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The sign-in still holds for this run.
  EXPECT_EQ(store.token("https://svc.example"), "tok");
}

TEST(SigninStore, FileOfAnotherServiceIsLeftAlone) {
  TempDir dir;
  auto creds = memoryCredentialStore();
  const auto path = dir / "Lumetra/signin.json";
  ASSERT_TRUE(creds->store("https://old.example", "t"));
  const std::string original = R"({"service": "https://old.example", "name": "Ada"})";
  writeFile(path, original);
  SigninStore store(path, creds);
  EXPECT_EQ(store.token("https://new.example"), "");
  EXPECT_EQ(store.token("https://old.example"), "t");
  EXPECT_EQ(readFile(path), original);
}

// A writer killed at any point leaves its file whole: the old content or the new, never
// the temporary file's in its place, and a temporary file a killed writer left behind is
// taken over by the next write. LUMETRA_KILL_ROUNDS sets how many kills per writer (60;
// scripts/kill-writers.sh runs 1,000); each writer's tally goes to standard output.
struct KilledWriter {
  const char* name;
  const char* file;      // under the test's folder
  const char* leftover;  // the temporary file's name, beside it
  mode_t mode;           // the file's mode, under the mask 022
  std::function<void(const std::filesystem::path&, int)> write;  // this many writes; -1: for ever
  std::function<bool(const std::string&)> whole;
};

const std::string kSavedA(150 * 1024, 'a'), kSavedB(90 * 1024, 'b');

const KilledWriter kKilledWriters[] = {
    {"device store", "Lumetra/device.json", "device.json.tmp", 0644,
     [](const std::filesystem::path& path, int n) {
       DeviceStore store(path);
       for (int i = 0; i != n; ++i) {
         (void)store.update([i](Device& d) {
           d.frame = Frame{static_cast<double>(i), 2, 3, 4};
           d.mail = i % 2 == 0;
         });
       }
     },
     [](const std::string& text) {
       auto j = parseJson(text);
       return j && j->contains("frame");
     }},
    {"sign-in store", "Lumetra/signin.json", "signin.json.tmp", 0600,
     [](const std::filesystem::path& path, int n) {
       SigninStore store(path, memoryCredentialStore());
       for (int i = 0; i != n; ++i) (void)store.save("https://s.example", "t", "Ada " + std::to_string(i), "ada@example.org");
     },
     [](const std::string& text) {
       auto j = parseJson(text);
       return j && j->value("service", "") == "https://s.example" && j->value("name", "").starts_with("Ada ");
     }},
    {"saved file", "Documents/notes.md", ".notes.md.saving", 0644,
     [](const std::filesystem::path& path, int n) {
       std::filesystem::create_directories(path.parent_path());
       for (int i = 0; i != n; ++i) (void)writeWhole(path, i % 2 == 0 ? kSavedA : kSavedB);
     },
     [](const std::string& text) { return text == kSavedA || text == kSavedB; }},
};

void PrintTo(const KilledWriter& w, std::ostream* os) { *os << w.name; }

class KilledWriterTest : public ::testing::TestWithParam<KilledWriter> {};

TEST_P(KilledWriterTest, NeverLeavesABrokenFile) {
  const KilledWriter& w = GetParam();
  const char* env = std::getenv("LUMETRA_KILL_ROUNDS");
  const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 60;
  TempDir dir;
  const auto path = dir / w.file;
  const auto leftover = path.parent_path() / w.leftover;
  std::mt19937 rng(12345);
  int whole = 0, missing = 0, leftovers = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      w.write(path, -1);
      _exit(0);
    }
    usleep(std::uniform_int_distribution<useconds_t>(200, 8000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (std::filesystem::exists(leftover)) ++leftovers;
    if (!std::filesystem::exists(path)) {  // killed before the first rename
      ++missing;
      continue;
    }
    const std::string text = readFile(path);
    ASSERT_TRUE(w.whole(text)) << w.name << ", round " << round << ": " << text.substr(0, 200);
    ++whole;
  }
  std::cout << w.name << ": " << rounds << " kills, " << whole << " files whole, " << missing
            << " before the first write, 0 broken; a temporary file left after " << leftovers << std::endl;
  // The next write takes over what a killed one left.
  w.write(path, 1);
  EXPECT_TRUE(w.whole(readFile(path))) << w.name;
  EXPECT_FALSE(std::filesystem::exists(leftover)) << w.name;
}

INSTANTIATE_TEST_SUITE_P(Writers, KilledWriterTest, ::testing::ValuesIn(kKilledWriters),
                         [](const auto& info) {
                           std::string n;
                           for (const char* c = info.param.name; *c; ++c) n += std::isalnum(*c) ? *c : '_';
                           return n;
                         });

// Whatever is found under the temporary file's name, left by a killed write or planted
// there, the next write makes a file of its own: the result has the writer's mode, and
// nothing is written through a link or a second name into another file.
struct Leftover {
  const char* name;
  std::function<void(const std::filesystem::path& leftover, const std::filesystem::path& other)> plant;
};

const Leftover kLeftovers[] = {
    {"mode_0666",
     [](const std::filesystem::path& leftover, const std::filesystem::path&) {
       writeFile(leftover, "stale");
       chmod(leftover.c_str(), 0666);
     }},
    {"link_to_another_file",
     [](const std::filesystem::path& leftover, const std::filesystem::path& other) {
       std::filesystem::create_symlink(other, leftover);
     }},
    {"second_name_of_another_file",
     [](const std::filesystem::path& leftover, const std::filesystem::path& other) {
       std::filesystem::create_hard_link(other, leftover);
     }},
};

void PrintTo(const Leftover& l, std::ostream* os) { *os << l.name; }

class LeftoverTest : public ::testing::TestWithParam<std::tuple<KilledWriter, Leftover>> {};

TEST_P(LeftoverTest, IsNeverReused) {
  const auto& [w, l] = GetParam();
  TempDir dir;
  const auto path = dir / w.file;
  const auto leftover = path.parent_path() / w.leftover;
  const auto other = dir / "other.txt";
  std::filesystem::create_directories(path.parent_path());
  writeFile(other, "keep");
  chmod(other.c_str(), 0640);
  l.plant(leftover, other);

  const mode_t oldMask = umask(022);
  w.write(path, 1);
  umask(oldMask);
  EXPECT_TRUE(w.whole(readFile(path))) << readFile(path).substr(0, 200);
  EXPECT_EQ(modeOf(path), w.mode);
  const std::string otherText = readFile(other);
  EXPECT_EQ(otherText, "keep") << "(" << otherText.size() << " bytes)";
  EXPECT_EQ(modeOf(other), 0640u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(leftover)));
}

INSTANTIATE_TEST_SUITE_P(Writers, LeftoverTest,
                         ::testing::Combine(::testing::ValuesIn(kKilledWriters), ::testing::ValuesIn(kLeftovers)),
                         [](const auto& info) {
                           std::string n;
                           for (const char* c = std::get<0>(info.param).name; *c; ++c) n += std::isalnum(*c) ? *c : '_';
                           return n + "_" + std::get<1>(info.param).name;
                         });

// A locked keyring holds up neither the opening of the store nor anyone before the first
// reader: the token is read once, on the thread that first needs it, and the others wait.
TEST(SigninStore, TheTokenIsReadWhenFirstNeededNotWhenOpened) {
  TempDir dir;
  const auto path = dir / "Lumetra/signin.json";
  writeFile(path, R"({"service":"https://svc.example","name":"Ada"})");
  auto keyring = std::make_shared<GatedStore>();
  auto opening = std::async(std::launch::async, [&] { return std::make_unique<SigninStore>(path, keyring); });
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "opening waited for the keyring";
  auto store = opening.get();
  EXPECT_EQ(keyring->loads(), 0);
  EXPECT_EQ(store->unreadable("https://svc.example"), "no answer yet");

  std::string first, second;
  std::thread a([&] { first = store->token("https://svc.example"); });
  std::thread b([&] { second = store->get().token; });
  EXPECT_TRUE(lumetra::test::eventually([&] { return keyring->loads() > 0; }));
  keyring->open();
  a.join();
  b.join();
  EXPECT_EQ(first, "tok");
  EXPECT_EQ(second, "tok");
  EXPECT_EQ(keyring->loads(), 1);
  EXPECT_EQ(store->unreadable("https://svc.example"), "");
}

// A keyring that doesn't answer leaves the token unknown, not gone, and is asked again by
// the next reader; a sign-in made meanwhile wins over a late answer.
TEST(SigninStore, AKeyringThatFailsIsAskedAgainAndNeverMakesTheSignInGone) {
  TempDir dir;
  const auto path = dir / "Lumetra/signin.json";
  writeFile(path, R"({"service":"https://svc.example","name":"Ada"})");
  auto keyring = std::make_shared<GatedStore>(1);
  keyring->open();
  SigninStore store(path, keyring);
  EXPECT_EQ(store.token("https://svc.example"), "");
  EXPECT_EQ(store.unreadable("https://svc.example"), "credential store: no answer within 15s");
  EXPECT_EQ(store.unreadable("https://other.example"), "");
  EXPECT_EQ(store.get().name, "Ada");
  EXPECT_EQ(store.token("https://svc.example"), "tok");
  EXPECT_EQ(store.unreadable("https://svc.example"), "");
  EXPECT_EQ(keyring->loads(), 2);

  auto late = std::make_shared<GatedStore>();
  SigninStore racing(path, late);
  std::thread reader([&] { (void)racing.token("https://svc.example"); });
  EXPECT_TRUE(lumetra::test::eventually([&] { return late->loads() > 0; }));
  ASSERT_TRUE(racing.save("https://svc.example", "newer", "Ada", ""));
  late->open();
  reader.join();
  EXPECT_EQ(racing.token("https://svc.example"), "newer");
}
