// Runs the page relay in front of a service until SIGINT or SIGTERM; prints the page
// address on its first line. With LUMETRA_RELAY_KEY_FD naming a pipe it writes the relay's
// key ("name=value") there once the relay serves, as the shell does: the load tools
// present it as the window's cookie. On SIGUSR1 it writes what the allocator holds to standard
// error: in use by the program, free but kept, and mapped on its own (with LOAD_MALLOC_INFO
// set, the allocator's own report of each arena before it).
// Usage: relay_bench_server SERVICE [THREADS]
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "core/parent_pipe.h"
#include "relay/relay.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SERVICE [THREADS]\n", argv[0]);
    return 2;
  }
  // The parent's pipe, taken before any thread starts; only the parent learns the key
  // (core/parent_pipe.h says why that is safe), never standard output or error.
  lumetra::Logger log;
  auto keyPipe = lumetra::takeParentPipe(lumetra::kRelayKeyFdVariable);
  if (!keyPipe) log.warn("relay: the parent's pipe for the key was refused", {{"err", keyPipe.error().text}});

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the relay's threads start

  lumetra::RelayOptions options;
  options.service = argv[1];
  if (argc > 2) options.threads = std::atoi(argv[2]);
  auto relay = lumetra::startRelay(std::move(options));
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().text.c_str());
    return 1;
  }
  std::printf("%s\n", (*relay)->page().c_str());
  std::fflush(stdout);
  if (keyPipe && *keyPipe) {
    if (auto handed = keyPipe->write((*relay)->key().pair()); !handed) {
      log.warn("relay: the key wasn't handed to the parent", {{"err", handed.error().text}});
    }
  }
  for (;;) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal != SIGUSR1) return 0;
    if (std::getenv("LOAD_MALLOC_INFO")) malloc_info(0, stderr);
    const struct mallinfo2 m = mallinfo2();
    constexpr double kMb = 1024.0 * 1024.0;
    std::fprintf(stderr, "relay heap: %.1f MB in use, %.1f MB free in the arenas (%.1f MB of it trimmable), %.1f MB mapped\n",
                 static_cast<double>(m.uordblks) / kMb, static_cast<double>(m.fordblks) / kMb,
                 static_cast<double>(m.keepcost) / kMb, static_cast<double>(m.hblkhd) / kMb);
  }
}
