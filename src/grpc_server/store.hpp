#pragma once
// The clients' key-value stores: one LevelDB folder per `db_path` below one root folder, opened
// for a single operation per call and closed again, so nothing stays locked between calls.
//
// Calls on one folder take turns inside the process (they wait, they do not fail). Waiting for a
// turn holds no thread: a call's blocking part (open, operate, close) runs on the callers'
// blocking pool only once the folder is its own, and a call whose caller is cancelled while it
// waits (a client that left) never opens the store.
//  - `Store::*_db` / `*_from_db` are the calls, as `rt::Task`s answering the reply content
//    directly (an empty text means success), so a gRPC handler only copies the fields.
//  - `Store::db_*` run the same calls and wait for them on the calling thread (tests, tools);
//    never call them on a runtime worker.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/async_mutex.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"

namespace grpc_server {

// The answer of `db_get` for a key that is not stored.
inline constexpr std::string_view kItemNotFound = "can not find item";

// The root folder from a profile folder: `<home>/corvel_db` when `home` is a usable absolute
// path, else `<passwd_home>/corvel_db`, else the relative `./corvel_db`.
std::filesystem::path store_root_from(std::optional<std::string> home,
                                      std::optional<std::string> passwd_home);
// The process's root, computed once on first use ($HOME, then the passwd entry). Creates nothing.
const std::filesystem::path& store_root();

// Checks `db_path` and gives the components of the store folder below the root ("" is the root
// itself). Refused: an absolute path, a `..` component, a NUL byte, and a component named like
// one of LevelDB's own files (it would sit among another store's files). `.` and empty
// components are dropped, so "a", "./a" and "a/" name one folder.
rt::Result<std::filesystem::path> check_db_path(std::string_view db_path);

// The turns of the store folders, keyed by the folder's normalised path (`check_db_path` gives one
// spelling per folder). A folder's entry lives while a call holds or waits for its turn.
class FolderTurns {
 public:
  // One folder's turn, held from open to close; dropping it passes the turn to the next caller.
  class Turn {
   public:
    Turn(Turn&& o) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class FolderTurns;
    Turn(FolderTurns* owner, std::string key, std::shared_ptr<rt::AsyncMutex> m,
         rt::AsyncMutex::Guard g);
    FolderTurns* owner_;
    std::string key_;
    std::shared_ptr<rt::AsyncMutex> m_;
    rt::AsyncMutex::Guard guard_;
  };

  // Waits in arrival order; cancellation (the caller left) ends the wait with operation_aborted.
  rt::Task<Turn> take(std::string key);
  // Calls holding or waiting for this folder's turn.
  std::size_t users(const std::string& key);

  static FolderTurns& global();

 private:
  std::shared_ptr<rt::AsyncMutex> join(const std::string& key);
  void leave(const std::string& key);
  struct Entry {
    std::shared_ptr<rt::AsyncMutex> m;
    std::size_t users = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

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

  // The calls, waited for on the calling thread (see the top of this file).
  rt::Result<void> db_insert(std::string_view db_path, std::string_view key,
                             std::string_view value) const;
  rt::Result<void> db_delete(std::string_view db_path, std::string_view key) const;
  rt::Result<std::string> db_get(std::string_view db_path, std::string_view key) const;
  rt::Result<std::vector<std::string>> db_all_keys(std::string_view db_path) const;
  rt::Result<std::vector<std::string>> db_all_values(std::string_view db_path) const;

  // The calls with their reply content. The Store must outlive the await.
  rt::Task<std::string> insert_db(std::string db_path, std::string key,
                                  std::string value) const;                               // msg
  rt::Task<std::string> delete_item_from_db(std::string db_path, std::string key) const;  // msg
  rt::Task<GetItemReply> get_item_from_db(std::string db_path, std::string key) const;
  rt::Task<GetAllReply> get_all_keys_from_db(std::string db_path) const;
  rt::Task<GetAllReply> get_all_values_from_db(std::string db_path) const;

  // Holds the turn of `db_path`'s folder as a call does from open to close (an error for a
  // refused `db_path`).
  rt::Task<rt::Result<FolderTurns::Turn>> hold(std::string db_path) const;
  // Calls holding or waiting for the turn of `db_path`'s folder.
  std::size_t calls_on(std::string_view db_path) const;

 private:
  std::filesystem::path root_;
};

}  // namespace grpc_server
