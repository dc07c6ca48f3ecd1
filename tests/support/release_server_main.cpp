// The fake release server as a program, for suites driven from outside C++:
//   vxr-test-release-server <folder>
// serves every file below <folder> at its relative path ("/download/latest.json"
// for <folder>/download/latest.json), prints "port <n>" on one line, and runs
// until its standard input closes. Each line it reads there has it read the
// folder again (files added since are served from then on); it answers
// "reloaded" on a line of its own.
#include "release_server.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vxr-test-release-server <folder>\n";
    return 2;
  }
  namespace fs = std::filesystem;
  auto server = vxr::test::ReleaseServer::start();
  const fs::path root = argv[1];
  const auto load = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream body;
      body << in.rdbuf();
      vxr::test::ReleaseServer::Route route;
      route.body = body.str();
      route.content_type = e.path().extension() == ".json" ? "application/json" : "application/octet-stream";
      server->set("/" + fs::relative(e.path(), root).generic_string(), route);
    }
  };
  load();
  std::cout << "port " << server->port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    load();
    std::cout << "reloaded" << std::endl;
  }
  return 0;
}
