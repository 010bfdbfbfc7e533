// velmora-demo-backend: a local stand-in for the backend and its media
// services, for the run command, newcomers and end-to-end tests.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <pthread.h>

#include "demo/config.h"
#include "demo/service.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << velmora::demo::usage();
    return 0;
  }
  auto config = velmora::demo::parse_config(args);
  if (!config) {
    std::cerr << "velmora-demo-backend: " << config.error() << "\n" << velmora::demo::usage();
    return 2;
  }
  // The signals are taken by sigwait below, on this thread alone.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto service = velmora::demo::DemoService::start(*config);
  if (!service) {
    std::cerr << "velmora-demo-backend: " << service.error() << "\n";
    return 1;
  }
  std::cout << "velmora-demo-backend ready " << (*service)->base_url() << " " << (*service)->ca_file().string()
            << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  (*service)->stop();
  return 0;
}
