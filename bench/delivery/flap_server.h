#pragma once
// A service on 127.0.0.1 that misbehaves on a schedule, for measuring the delivery loop
// against it: it goes away and comes back, answers bursts of 500s, stalls past the
// client's time-out, refuses moments with 401s, ends sign-ins, and closes connections in
// the middle of an answer. Between faults it serves moments, the health address and the
// device-code sign-in as the real service does, with sign-in on.
//
// It keeps a record of every moment it accepted, and for each what became of the answer:
// one written after the client's time-out had passed, or not written at all, never
// reached the client, so the moment sent again after it is a duplicate the client could
// not avoid; one cut after its status line told the client all it needed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumetra::bench {

enum class Fault {
  none,          // serves normally
  down,          // not listening: connections are refused and open ones are closed
  errors,        // 500 to every request
  stall,         // every answer waits past the client's time-out; a moment is still kept
  unauthorized,  // 401 to every moment (without the signed-out header); sign-in still works
  signedOut,     // on entry every sign-in ends: a moment carrying one gets 401 and X-Lumetra-Signed-Out
  cut,           // the connection closes in the middle of the answer (see Cut)
};
std::string_view faultName(Fault f);

// How an answer to a moment is cut during Fault::cut, in turn.
enum class Cut {
  body,    // the moment is kept; status line and headers go out whole, the body is cut short
  head,    // the moment is kept; the answer stops inside its headers
  status,  // the moment is not kept; the answer stops inside the status line
};
std::string_view cutName(Cut c);

struct Phase {
  Fault fault = Fault::none;
  std::chrono::milliseconds length{0};
};

struct FlapOptions {
  std::vector<Phase> cycle;  // repeated from the start until calm()
  std::chrono::milliseconds clientTimeout{5000};
  std::chrono::milliseconds stall{6000};  // how long a stalled answer waits; longer than clientTimeout
  // The moment's number from its JSON body; nullopt when it has none.
  std::function<std::optional<long long>(const std::string& body)> momentId;
};

// One moment the service kept.
struct Accepted {
  long long id = 0;
  Fault fault = Fault::none;  // the fault when its request arrived
  bool late = false;          // kept after the client's time-out had passed since the request arrived
  std::optional<Cut> cut;     // its answer was cut on purpose
  bool unwritten = false;     // its answer couldn't be written (the connection had gone)
};

struct FlapRecord {
  std::vector<Accepted> accepted;            // in the order kept
  std::map<std::string, long long> answers;  // "POST /api/moments 201 (stall)" -> how many
  std::map<Fault, long long> phases;         // how many times each fault began
  long long connections = 0;                 // TCP connections accepted
  long long dropped = 0;                     // open connections closed on going away
  long long tokens = 0;                      // sign-ins handed out
};

class FlapServer {
 public:
  // Listens on a port the system picks and starts the schedule at its first phase.
  static Result<std::unique_ptr<FlapServer>> start(FlapOptions options);
  ~FlapServer();  // stops serving and joins every thread
  FlapServer(const FlapServer&) = delete;
  FlapServer& operator=(const FlapServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"; the port stays across outages
  // Ends the schedule: from now on it listens and serves normally. Sign-ins that ended
  // stay ended.
  void calm();
  Fault fault() const;
  FlapRecord record() const;

 private:
  FlapServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumetra::bench
