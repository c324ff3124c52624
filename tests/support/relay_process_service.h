#pragma once
// A service in a process of its own, for tests in which the relay must not share this
// process's descriptors with its service (the relay at the descriptor limit). It answers
// every request (a header without a body) with 200 and the body "ok" and keeps each
// connection for the next request. The destructor ends it and whatever it still serves.
#include <sys/types.h>

#include <string>

namespace lumetra::test {

class ServiceProcess {
 public:
  ServiceProcess();
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool running() const { return pid_ > 0; }
  // "http://127.0.0.1:PORT".
  std::string address() const;

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// Lowers this process's soft limit on descriptors for its lifetime so that exactly `room`
// more can be opened than are open now; puts the old limit back when it ends.
class DescriptorRoom {
 public:
  explicit DescriptorRoom(int room);
  ~DescriptorRoom();
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;

  bool applied() const { return applied_; }

 private:
  bool applied_ = false;
  unsigned long long previous_ = 0;
};

}  // namespace lumetra::test
