#pragma once
// An Evolution mail store made the way Evolution makes one: through libcamel, with the
// registry's key files beside it, for the mail tests.
#include <camel/camel.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.h"

namespace lumetra::test {

class EvolutionStore {
 public:
  // The local account ("On This Computer") under `home`'s XDG folders, and an identity
  // whose sent folder is `sentFolder` of it.
  EvolutionStore(const std::filesystem::path& home, std::string_view sentFolder)
      : data_(home / ".local/share/evolution/mail"), cache_(home / ".cache/evolution/mail") {
    camel_init(nullptr, FALSE);
    camel_provider_init();
    std::filesystem::create_directories(data_ / "local");
    writeFile(home / ".config/evolution/sources/me.source",
              "[Data Source]\nDisplayName=me@example.org\nEnabled=true\nParent=\n\n"
              "[Mail Identity]\nAddress=me@example.org\nName=Me\n\n"
              "[Mail Submission]\nSentFolder=folder://local/" +
                  std::string(sentFolder) + "\nTransportUid=me-transport\n");
    session_ = static_cast<CamelSession*>(g_object_new(CAMEL_TYPE_SESSION, "user-data-dir", data_.c_str(),
                                                       "user-cache-dir", cache_.c_str(), "online", FALSE, nullptr));
    store_ = CAMEL_STORE(camel_session_add_service(session_, "local", "maildir", CAMEL_PROVIDER_STORE, nullptr));
    CamelSettings* settings = camel_service_ref_settings(CAMEL_SERVICE(store_));
    camel_local_settings_set_path(CAMEL_LOCAL_SETTINGS(settings), (data_ / "local").c_str());
    g_object_unref(settings);
  }
  ~EvolutionStore() {
    if (store_ != nullptr) g_object_unref(store_);
    g_object_unref(session_);
  }
  EvolutionStore(const EvolutionStore&) = delete;
  EvolutionStore& operator=(const EvolutionStore&) = delete;

  // Appends a whole message (headers, a blank line, a body) to a folder, made when
  // missing; false when camel refused.
  bool append(std::string_view folderName, std::string_view message) {
    CamelFolder* folder = camel_store_get_folder_sync(store_, std::string(folderName).c_str(),
                                                      CAMEL_STORE_FOLDER_CREATE, nullptr, nullptr);
    if (folder == nullptr) return false;
    CamelMimeMessage* m = camel_mime_message_new();
    CamelStream* stream = camel_stream_mem_new_with_buffer(message.data(), message.size());
    bool ok = camel_data_wrapper_construct_from_stream_sync(CAMEL_DATA_WRAPPER(m), stream, nullptr, nullptr) &&
              camel_folder_append_message_sync(folder, m, nullptr, nullptr, nullptr, nullptr) &&
              camel_folder_synchronize_sync(folder, FALSE, nullptr, nullptr);
    g_object_unref(stream);
    g_object_unref(m);
    g_object_unref(folder);
    return ok;
  }

 private:
  std::filesystem::path data_, cache_;
  CamelSession* session_ = nullptr;
  CamelStore* store_ = nullptr;
};

}  // namespace lumetra::test
