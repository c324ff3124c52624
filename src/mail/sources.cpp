#include "mail/sources.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/context.h"
#include "core/home.h"
#include "core/name_list.h"
#include "mail/evolution.h"
#include "mail/maildir_reader.h"
#include "mail/mbox.h"
#include "mail/thunderbird.h"

namespace lumetra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLong = "reading the mail folders took too long; trying again later";
// Messages remembered of an mbox folder for later passes: those of the last 7 days and
// a little more (a pass reads at most 7 days back).
constexpr auto kRemembered = std::chrono::hours(170);

struct Pass {
  std::stop_token ctx;
  SysTime since;
  Clock::time_point until;
  const MailHome& home;
  std::size_t perMailbox;

  // The stores of the client being read that couldn't be read, each with why, while
  // the client's others were (an Evolution account among several).
  std::vector<std::string>* failed = nullptr;

  bool over() const { return ctx.stop_requested() || Clock::now() >= until; }
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  }
};

// One mail client's store.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string_view name() const = 0;  // as the summary names it: "Thunderbird"
  virtual std::string_view key() const = 0;   // as kMailSourcesVariable names it: "thunderbird"
  virtual std::string_view where() const = 0; // where it is looked for, for the user
  virtual bool present(const MailHome& home) const = 0;
  virtual Result<std::vector<MailMessage>> read(const Pass& pass) = 0;
};

bool isDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

class Thunderbird final : public Source {
 public:
  explicit Thunderbird(const MailSourcesOptions& options)
      : mboxes_(options.stateDir.empty() ? MboxFolders() : MboxFolders(options.stateDir / kMboxStateFile)) {
    mboxes_.bytesRead = options.mboxBytesRead;
  }

  std::string_view name() const override { return "Thunderbird"; }
  std::string_view key() const override { return "thunderbird"; }
  std::string_view where() const override { return "~/.thunderbird and its Flatpak and Snap homes"; }

  bool present(const MailHome& home) const override { return !profiles(home).empty(); }

  Result<std::vector<MailMessage>> read(const Pass& pass) override {
    std::vector<MailMessage> out;
    const SysTime keepAfter = std::min(pass.since, std::chrono::system_clock::now() - kRemembered);
    const auto stop = [&] { return pass.over(); };
    MaildirOptions maildir;
    maildir.perMailbox = pass.perMailbox;
    for (const fs::path& profile : profiles(pass.home)) {
      for (const ThunderbirdFolder& f : thunderbirdFolders(profile)) {
        const bool done = f.maildir ? readMaildirBox(f.path, f.sent, pass.since, maildir, pass.ctx, pass.until, out)
                                    : mboxes_.read(f.path.string(), f.sent, pass.since, keepAfter, out, stop);
        if (!done || pass.over()) {
          // What this pass read is kept for the next one, in this run or the next.
          (void)mboxes_.save();
          return fail(std::string(kTooLong), ErrorKind::timeout);
        }
      }
    }
    mboxes_.forgetUnread();
    // A state that couldn't be written stays in memory, and the next pass tries again.
    (void)mboxes_.save();
    return out;
  }

 private:
  // Every profile of every Thunderbird home with mail folders, each home's default first.
  static std::vector<fs::path> profiles(const MailHome& home) {
    std::vector<fs::path> out;
    std::set<fs::path> seen;
    for (const fs::path& root : thunderbirdRoots(home.home)) {
      const std::string ini = readSettingsFile(root / "profiles.ini");
      if (ini.empty()) continue;
      for (const fs::path& p : thunderbirdProfiles(ini, root)) {
        if (!isDirectory(p / "Mail") && !isDirectory(p / "ImapMail")) continue;
        if (seen.insert(p).second) out.push_back(p);
      }
    }
    return out;
  }

  MboxFolders mboxes_;
};

class Evolution final : public Source {
 public:
  std::string_view name() const override { return "Evolution"; }
  std::string_view key() const override { return "evolution"; }
  std::string_view where() const override { return "~/.local/share/evolution/mail"; }
  bool present(const MailHome& home) const override { return !evolutionAccounts(evolutionPlaces(home)).empty(); }
  Result<std::vector<MailMessage>> read(const Pass& pass) override {
    return readEvolution(evolutionPlaces(pass.home), pass.since, pass.perMailbox, pass.ctx, pass.until, pass.failed);
  }

 private:
  static EvolutionPlaces evolutionPlaces(const MailHome& home) {
    return EvolutionPlaces{home.configHome / "evolution", home.dataHome / "evolution", home.cacheHome / "evolution"};
  }
};

// A Maildir with its sent folder: KMail's local folders, or the user's own Maildir.
class Maildir final : public Source {
 public:
  explicit Maildir(bool kmail) : kmail_(kmail) {}
  std::string_view name() const override { return kmail_ ? "KMail" : "Maildir"; }
  std::string_view key() const override { return kmail_ ? "kmail" : "maildir"; }
  std::string_view where() const override {
    return kmail_ ? "~/.local/share/local-mail" : "$MAILDIR or ~/Maildir";
  }
  bool present(const MailHome& home) const override {
    return kmail_ ? isMaildir(local(home) / "inbox") : isDirectory(home.maildir);
  }
  Result<std::vector<MailMessage>> read(const Pass& pass) override {
    MaildirOptions options;
    options.folder = kmail_ ? local(pass.home) / "inbox" : pass.home.maildir;
    if (kmail_) options.sent = local(pass.home) / "sent-mail";
    options.limit = pass.left();
    options.perMailbox = pass.perMailbox;
    return readMaildir(pass.ctx, pass.since, options);
  }

 private:
  static fs::path local(const MailHome& home) { return home.dataHome / "local-mail"; }
  bool kmail_;
};

// The clients named in `only`; all when it names nothing at all (a list naming no client
// reads none).
std::vector<Source*> selected(const std::vector<std::unique_ptr<Source>>& all, std::string_view only) {
  std::vector<Source*> out;
  const std::vector<std::string> names = nameList(only);
  for (const auto& s : all) {
    if (names.empty() || std::find(names.begin(), names.end(), s->key()) != names.end()) out.push_back(s.get());
  }
  return out;
}

// "Thunderbird (~/.thunderbird), KMail (~/.local/share/local-mail) and Maildir (...)"
std::string whereText(const std::vector<Source*>& sources) {
  std::string out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) out += i + 1 == sources.size() ? " and " : ", ";
    out += std::string(sources[i]->name()) + " (" + std::string(sources[i]->where()) + ")";
  }
  return out;
}

class Reader {
 public:
  explicit Reader(MailSourcesOptions options) : options_(std::move(options)) {
    sources_.push_back(std::make_unique<Thunderbird>(options_));
    sources_.push_back(std::make_unique<Evolution>());
    sources_.push_back(std::make_unique<Maildir>(true));
    sources_.push_back(std::make_unique<Maildir>(false));
  }

  Result<MailRead> read(std::stop_token ctx, SysTime since) {
    std::lock_guard lock(mu_);  // one pass at a time: the sources remember what they read
    const MailHome home = options_.home.home.empty() ? MailHome::fromEnvironment() : options_.home;
    std::string only = options_.only;
    if (only.empty()) {
      if (const char* v = std::getenv(kMailSourcesVariable); v != nullptr) only = v;
    }
    const std::vector<Source*> chosen = selected(sources_, only);
    if (chosen.empty()) {
      return fail(noMailClientError(std::string(kMailSourcesVariable) +
                                    " names none of the clients read here (thunderbird, evolution, kmail, maildir)"));
    }
    MailRead result;
    std::vector<std::string> partly;
    Pass pass{ctx, wholeMillis(since), Clock::now() + options_.limit, home, options_.perMailbox, &partly};
    // Message-IDs seen, one set per direction: a message the person sent to a list and
    // got back is one exchange each way.
    std::unordered_set<std::uint64_t> ids[2];
    std::optional<Error> failure;
    bool found = false;
    for (Source* s : chosen) {
      if (!s->present(home)) continue;
      found = true;
      partly.clear();
      auto got = s->read(pass);
      const std::string name(s->name());
      if (!got) {
        if (got.error().kind == ErrorKind::timeout || pass.over()) return fail(got.error());
        if (!failure) failure = got.error();
        result.failed.push_back(name + ": " + got.error().text);
        continue;
      }
      for (const std::string& why : partly) result.failed.push_back(name + ": " + why);
      result.sources.push_back(name);
      newestFirst(*got, options_.perMailbox);
      for (MailMessage& m : *got) {
        auto& seen = ids[m.direction == "out" ? 1 : 0];
        if (!m.id.empty() && !seen.insert(messageIdHash(m.id)).second) continue;  // another copy, this way
        result.messages.push_back(std::move(m));
      }
    }
    if (!found) return fail(noMailClientError("looked for " + whereText(chosen)));
    if (result.sources.empty() && failure) return fail(*failure);
    return result;
  }

 private:
  std::mutex mu_;
  MailSourcesOptions options_;
  std::vector<std::unique_ptr<Source>> sources_;
};

fs::path envPath(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? fs::path(v) : fs::path();
}

}  // namespace

MailHome MailHome::under(const fs::path& home) {
  return MailHome{home, home / ".local/share", home / ".config", home / ".cache", home / "Maildir"};
}

MailHome MailHome::fromEnvironment() {
  const fs::path home = homeFolder();
  MailHome h = home.empty() ? MailHome{} : under(home);
  h.dataHome = xdgFolder("XDG_DATA_HOME", home, ".local/share");
  h.configHome = xdgFolder("XDG_CONFIG_HOME", home, ".config");
  h.cacheHome = xdgFolder("XDG_CACHE_HOME", home, ".cache");
  if (auto p = envPath("MAILDIR"); !p.empty()) h.maildir = p;
  return h;
}

MailReader clientMailReader(MailSourcesOptions options) {
  auto reader = std::make_shared<Reader>(std::move(options));
  return [reader](std::stop_token ctx, SysTime since) { return reader->read(std::move(ctx), since); };
}

}  // namespace lumetra
