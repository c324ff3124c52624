#include "mail/mbox_state.h"

#include <climits>
#include <cstdint>
#include <optional>

#include "core/file_write.h"
#include "core/json.h"
#include "core/thunderbird_profiles.h"

namespace lumetra {

namespace {

// As large as readSettingsFile reads.
constexpr std::size_t kMaxFile = std::size_t{16} << 20;
constexpr int kForm = 1;

long long millisOf(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<std::uint64_t> unsignedMember(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A whole number of at least 0 (and at most `most`).
std::optional<long long> countMember(const nlohmann::json& obj, const char* key, long long most = LLONG_MAX) {
  const auto v = unsignedMember(obj, key);
  if (!v || *v > static_cast<std::uint64_t>(most)) return std::nullopt;
  return static_cast<long long>(*v);
}

std::optional<std::string> stringMember(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> boolMember(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Dates as milliseconds of Unix time, up to 2200-01-01 (well within what a point in time
// of nanoseconds holds, up to 2262).
constexpr long long kLatestMillis = 7258118400000LL;

std::optional<std::pair<off_t, MailMessage>> decodeMessage(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto at = countMember(j, "at");
  const auto date = countMember(j, "date", kLatestMillis);
  auto id = stringMember(j, "id");
  auto direction = stringMember(j, "direction");
  auto subject = stringMember(j, "subject");
  const auto with = j.find("with");
  if (!at || !date || !id || !direction || !subject || with == j.end() || !with->is_array()) return std::nullopt;
  if (*direction != "in" && *direction != "out") return std::nullopt;
  MailMessage m;
  m.id = std::move(*id);
  m.direction = std::move(*direction);
  m.at = SysTime(std::chrono::milliseconds(*date));
  m.subject = std::move(*subject);
  for (const auto& w : *with) {
    if (!w.is_string()) return std::nullopt;
    m.with.push_back(w.get<std::string>());
  }
  return std::pair{static_cast<off_t>(*at), std::move(m)};
}

std::optional<MboxFolderState> decodeFolder(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto dev = unsignedMember(j, "dev");
  const auto ino = unsignedMember(j, "ino");
  const auto size = countMember(j, "size");
  const auto mtime = countMember(j, "mtime");
  const auto resume = countMember(j, "resume");
  const auto complete = boolMember(j, "complete");
  const auto sent = boolMember(j, "sent");
  const auto keptAfter = countMember(j, "keptAfter", kLatestMillis);
  const auto messages = j.find("messages");
  if (!dev || !ino || !size || !mtime || !resume || !complete || !sent || !keptAfter || messages == j.end() ||
      !messages->is_array() || *resume > *size) {
    return std::nullopt;
  }
  MboxFolderState f;
  f.dev = static_cast<dev_t>(*dev);
  f.ino = static_cast<ino_t>(*ino);
  f.size = static_cast<off_t>(*size);
  f.mtime = std::chrono::nanoseconds(*mtime);
  f.resume = static_cast<off_t>(*resume);
  f.complete = *complete;
  f.sent = *sent;
  f.keptAfter = SysTime(std::chrono::milliseconds(*keptAfter));
  for (const auto& e : *messages) {
    auto m = decodeMessage(e);
    // Every message kept starts before the place the next read starts from (or at it),
    // goes the folder's way and is dated after what the folder keeps.
    if (!m || m->first > f.resume || (m->second.direction == "out") != f.sent || *m->second.at <= f.keptAfter) {
      return std::nullopt;
    }
    if (!f.messages.emplace(m->first, std::move(m->second)).second) return std::nullopt;
  }
  return f;
}

}  // namespace

std::string encodeMboxStates(const MboxFolderStates& folders) {
  Json all = Json::object();
  for (const auto& [path, f] : folders) {
    Json messages = Json::array();
    for (const auto& [at, m] : f.messages) {
      if (!m.at) continue;
      Json e;
      e["at"] = static_cast<std::uint64_t>(at);
      e["id"] = m.id;
      e["direction"] = m.direction;
      e["date"] = millisOf(*m.at);
      e["with"] = m.with;
      e["subject"] = m.subject;
      messages.push_back(std::move(e));
    }
    Json j;
    j["dev"] = static_cast<std::uint64_t>(f.dev);
    j["ino"] = static_cast<std::uint64_t>(f.ino);
    j["size"] = static_cast<std::uint64_t>(f.size);
    j["mtime"] = static_cast<std::uint64_t>(f.mtime.count());
    j["resume"] = static_cast<std::uint64_t>(f.resume);
    j["complete"] = f.complete;
    j["sent"] = f.sent;
    j["keptAfter"] = millisOf(f.keptAfter);
    j["messages"] = std::move(messages);
    all[path] = std::move(j);
  }
  Json out;
  out["form"] = kForm;
  out["folders"] = std::move(all);
  return dumpJson(out);
}

MboxFolderStates decodeMboxStates(std::string_view text) {
  MboxFolderStates out;
  const auto j = parseJson(text);
  if (!j || !j->is_object()) return out;
  const auto form = j->find("form");
  const auto folders = j->find("folders");
  if (form == j->end() || *form != kForm || folders == j->end() || !folders->is_object()) return out;
  for (const auto& [path, entry] : folders->items()) {
    if (auto f = decodeFolder(entry)) out.emplace(path, std::move(*f));
  }
  return out;
}

MboxFolderStates loadMboxStates(const std::filesystem::path& file) {
  return decodeMboxStates(readSettingsFile(file));
}

Result<> saveMboxStates(const std::filesystem::path& file, const MboxFolderStates& folders) {
  const std::string text = encodeMboxStates(folders);
  if (text.size() > kMaxFile) return fail("the mail folders' state is too large to keep (" + std::to_string(text.size()) + " bytes)");
  return writeFileAtomic(file, text, 0700, 0600);
}

}  // namespace lumetra
