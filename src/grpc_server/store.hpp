#pragma once
// The clients' key-value stores: one LevelDB folder per `db_path` below one root folder, opened
// for a single operation per call and closed again, so nothing stays locked between calls.
//
// Two layers:
//  - `Store::db_*` are blocking: they take the folder's in-process lock (waiting for another call
//    on the same folder), touch the disk and may fsync. Call them only off the runtime workers.
//  - `Store::*_db` / `*_from_db` are `rt::Task`s that run the blocking layer on the blocking pool
//    and answer the reply content directly (an empty text means success), so a gRPC handler only
//    copies the fields into its message.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"
#include "rt/runtime.hpp"

namespace grpc_server {

// The answer of `db_get` for a key that is not stored.
inline constexpr std::string_view kItemNotFound = "can not find item";

// The root folder from a profile folder: `<home>/corvel_db` when `home` is a usable absolute
// path, else `<passwd_home>/corvel_db`, else the relative `./corvel_db`.
std::filesystem::path store_root_from(std::optional<std::string> home, std::optional<std::string> passwd_home);
// The process's root, computed once on first use ($HOME, then the passwd entry). Creates nothing.
const std::filesystem::path& store_root();

// Checks `db_path` and gives the components of the store folder below the root ("" is the root
// itself). Refused: an absolute path, a `..` component, a NUL byte, and a component named like
// one of LevelDB's own files (it would sit among another store's files). `.` and empty
// components are dropped, so "a", "./a" and "a/" name one folder.
rt::Result<std::filesystem::path> check_db_path(std::string_view db_path);

struct GetItemReply {
  std::string value;
  std::string err;
};
struct GetAllReply {
  std::vector<std::string> items;
  std::string err;
};

class Store {
 public:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  static Store& process();  // the store below `store_root()`
  const std::filesystem::path& root() const { return root_; }

  // Blocking operations (see the top of this file).
  rt::Result<void> db_insert(std::string_view db_path, std::string_view key, std::string_view value) const;
  rt::Result<void> db_delete(std::string_view db_path, std::string_view key) const;
  rt::Result<std::string> db_get(std::string_view db_path, std::string_view key) const;
  rt::Result<std::vector<std::string>> db_all_keys(std::string_view db_path) const;
  rt::Result<std::vector<std::string>> db_all_values(std::string_view db_path) const;

  // Reply content, computed on the blocking pool. The Store must outlive the await.
  rt::Task<std::string> insert_db(std::string db_path, std::string key, std::string value) const;  // msg
  rt::Task<std::string> delete_item_from_db(std::string db_path, std::string key) const;           // msg
  rt::Task<GetItemReply> get_item_from_db(std::string db_path, std::string key) const;
  rt::Task<GetAllReply> get_all_keys_from_db(std::string db_path) const;
  rt::Task<GetAllReply> get_all_values_from_db(std::string db_path) const;

 private:
  std::filesystem::path root_;
};

}  // namespace grpc_server
