// Test helper run as a separate process.
//   store_tool hold <folder>           opens the LevelDB store at <folder>, prints "held", and keeps
//                                      it open until its standard input closes
//   store_tool write <root> <db_path>  inserts key i = value i for i = 0, 1, ... through the store,
//                                      printing i once each insert has been acknowledged
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <leveldb/db.h>

#include "grpc_server/store.hpp"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 3) {
    leveldb::Options o;
    o.create_if_missing = true;
    leveldb::DB* db = nullptr;
    auto s = leveldb::DB::Open(o, argv[2], &db);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {}
    delete db;
    return 0;
  }
  if (mode == "write" && argc == 4) {
    grpc_server::Store store(argv[2]);
    for (long i = 0;; ++i) {
      auto r = store.db_insert(argv[3], "k" + std::to_string(i), "v" + std::to_string(i));
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        return 1;
      }
      std::printf("%ld\n", i);
      std::fflush(stdout);
    }
  }
  std::fprintf(stderr, "usage: store_tool hold <folder> | write <root> <db_path>\n");
  return 2;
}
