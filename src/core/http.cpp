// Placeholder until the libcurl client lands.
#include "core/http.h"

namespace lumetra {

struct HttpClient::Impl {
  Options options;
};

HttpClient::HttpClient() : HttpClient(Options{}) {}
HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>(Impl{options})) {}
HttpClient::~HttpClient() = default;
const HttpClient::Options& HttpClient::options() const { return impl_->options; }

Result<HttpResponse> HttpClient::send(const HttpRequest&, std::stop_token, std::size_t) const {
  return fail("no HTTP client in this build");
}

}  // namespace lumetra
