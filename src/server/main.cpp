// vantor-server: the self-hostable server of the program's online features.
#include <cstdio>

#include "server/server.h"

int main(int argc, char** argv) {
  vt::srv::serverOptions opt;
  std::string err = vt::srv::parseServerOptions(argc, argv, opt);
  if (err == "help") {
    std::fputs(vt::srv::serverUsage().c_str(), stdout);
    return 0;
  }
  if (!err.empty()) {
    std::fprintf(stderr, "vantor-server: %s\n\n%s", err.c_str(), vt::srv::serverUsage().c_str());
    return 2;
  }
  return vt::srv::runServer(std::move(opt));
}
