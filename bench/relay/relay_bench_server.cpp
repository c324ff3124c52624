// Runs the page relay in front of a service until SIGINT or SIGTERM; prints the page
// address on its first line. Usage: relay_bench_server SERVICE [THREADS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "relay/relay.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SERVICE [THREADS]\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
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
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}
