// The pages the shell frames, the service's own pages, their assets, and the download feed.
#include <fstream>
#include <sstream>

#include "service/assets.h"
#include "service/service.h"

namespace lumetra::service {

namespace {

// Scripts and styles only from files of this service: no inline code. Framing is left
// open, since the shell's window frames these pages.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; object-src 'none'";

const Asset* findAsset(std::string_view name) {
  for (const Asset& a : builtInAssets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> Service::assetText(std::string_view name) const {
  const Asset* a = findAsset(name);
  if (a == nullptr) return std::nullopt;
  if (!options_.assetsDir.empty()) {
    // Only names the program knows are read, so no request reaches another file.
    std::ifstream in(options_.assetsDir / std::string(name), std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      return s.str();
    }
  }
  return std::string(a->data);
}

Answer Service::renderPage(int status, std::string_view name,
                           const std::map<std::string, std::string>& values) const {
  std::string text = assetText(name).value_or("");
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find("{{", i);
    const std::size_t close = open == std::string::npos ? open : text.find("}}", open + 2);
    if (close == std::string::npos) {
      out.append(text, i);
      break;
    }
    out.append(text, i, open - i);
    auto it = values.find(text.substr(open + 2, close - open - 2));
    if (it != values.end()) out += escapeHtml(it->second);
    i = close + 2;
  }
  Answer a = Answer::html(status, std::move(out));
  a.headers.set("Content-Security-Policy", kPagePolicy);
  a.headers.set("Referrer-Policy", "same-origin");
  return a;
}

Answer Service::page(std::string_view name) { return renderPage(200, name, {}); }

Answer Service::asset(const Incoming& in) {
  const std::string name = in.path.substr(std::string_view("/assets/").size());
  const Asset* a = findAsset(name);
  // Pages are rendered, not handed out as their templates.
  if (a == nullptr || name.ends_with(".html")) return Answer::text(404, "not found\n");
  Answer out;
  out.headers.set("Content-Type", std::string(a->type));
  out.headers.set("Cache-Control", "no-cache");
  out.body = *assetText(name);
  return out;
}

Answer Service::latest(std::string_view platform) {
  Json j;
  j["version"] = options_.version;
  j["url"] = url() + "/download/" + std::string(platform);
  return Answer::json(200, j);
}

Answer Service::downloadPage(std::string_view platform) {
  return renderPage(200, "download.html", {{"version", options_.version}, {"platform", std::string(platform)}});
}

}  // namespace lumetra::service
