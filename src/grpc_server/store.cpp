#include "grpc_server/store.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

namespace grpc_server {
namespace fs = std::filesystem;

fs::path store_root_from(std::optional<std::string> home, std::optional<std::string> passwd_home) {
  auto usable = [](const std::optional<std::string>& p) { return p && !p->empty() && (*p)[0] == '/'; };
  if (usable(home)) return fs::path(*home) / "corvel_db";
  if (usable(passwd_home)) return fs::path(*passwd_home) / "corvel_db";
  return fs::path(".") / "corvel_db";
}

namespace {

std::optional<std::string> passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  return std::string(pw.pw_dir);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The names LevelDB gives its own files inside a store folder.
bool is_leveldb_file_name(std::string_view c) {
  if (c == "CURRENT" || c == "LOCK" || c == "LOG" || c == "LOG.old") return true;
  if (c.starts_with("MANIFEST-")) return all_digits(c.substr(9));
  for (std::string_view ext : {".log", ".ldb", ".sst", ".dbtmp"})
    if (ends_with(c, ext)) return all_digits(c.substr(0, c.size() - ext.size()));
  return false;
}

// One lock per store folder, keyed by the folder's identity on disk, so two spellings of one
// folder never have it open twice (LevelDB's own lock cannot see that inside one process).
class FolderLocks {
 public:
  class Guard {
   public:
    Guard(FolderLocks& owner, std::pair<dev_t, ino_t> key, std::shared_ptr<std::mutex> m)
        : owner_(owner), key_(key), m_(std::move(m)) {
      m_->lock();
    }
    ~Guard() {
      m_->unlock();
      owner_.release(key_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    FolderLocks& owner_;
    std::pair<dev_t, ino_t> key_;
    std::shared_ptr<std::mutex> m_;
  };

  std::unique_ptr<Guard> acquire(std::pair<dev_t, ino_t> key) {
    std::shared_ptr<std::mutex> m;
    {
      std::lock_guard lk(mu_);
      auto& e = entries_[key];
      if (!e.m) e.m = std::make_shared<std::mutex>();
      ++e.users;
      m = e.m;
    }
    return std::make_unique<Guard>(*this, key, std::move(m));
  }

  static FolderLocks& global() {
    static auto* locks = new FolderLocks;  // never destroyed: calls may still run at exit
    return *locks;
  }

 private:
  void release(std::pair<dev_t, ino_t> key) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
  }
  struct Entry {
    std::shared_ptr<std::mutex> m;
    std::size_t users = 0;
  };
  std::mutex mu_;
  std::map<std::pair<dev_t, ino_t>, Entry> entries_;
};

// The whole cycle of one call: check, create the folders, take the folder's lock, open, run
// `op` on the open store, close.
template <class T, class Op>
rt::Result<T> with_store(const fs::path& root, std::string_view db_path, Op op) {
  auto rel = check_db_path(db_path);
  if (!rel) return rt::Err(rel.error());
  fs::path folder = rel->empty() ? root : root / *rel;

  // LevelDB creates only the last folder itself.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return rt::Err("IO error: " + folder.string() + ": " + ec.message());
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return rt::Err("IO error: " + folder.string() + ": " + ec.message());
  }
  if (!S_ISDIR(st.st_mode)) return rt::Err("IO error: " + folder.string() + ": Not a directory");
  auto guard = FolderLocks::global().acquire({st.st_dev, st.st_ino});

  leveldb::Options options;
  options.create_if_missing = true;
  // Keeps the folder at a handful of files although every call opens and closes it.
  options.reuse_logs = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, folder.string(), &raw);
  if (!s.ok()) return rt::Err(s.ToString());
  std::unique_ptr<leveldb::DB> db(raw);  // deleting it closes the store and releases its lock
  return op(*db);
}

// An acknowledged write must survive a crash of the service right after the reply.
leveldb::WriteOptions durable() {
  leveldb::WriteOptions w;
  w.sync = true;
  return w;
}

leveldb::Slice slice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

rt::Result<std::vector<std::string>> list_all(const fs::path& root, std::string_view db_path, bool keys) {
  return with_store<std::vector<std::string>>(root, db_path, [keys](leveldb::DB& db) {
    std::vector<std::string> out;
    std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
    // An entry that cannot be read ends the iterator with an error status, which is dropped:
    // the list holds what could be read.
    for (it->SeekToFirst(); it->Valid(); it->Next()) out.push_back((keys ? it->key() : it->value()).ToString());
    return rt::Result<std::vector<std::string>>(std::move(out));
  });
}

}  // namespace

const fs::path& store_root() {
  static const fs::path root = [] {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return store_root_from(std::string(home), std::nullopt);
    return store_root_from(std::nullopt, passwd_home());
  }();
  return root;
}

rt::Result<fs::path> check_db_path(std::string_view db_path) {
  if (db_path.find('\0') != std::string_view::npos) return rt::Err("db_path refused: it holds a NUL character");
  if (!db_path.empty() && db_path.front() == '/') return rt::Err("db_path refused: it is an absolute path");
  fs::path rel;
  std::size_t pos = 0;
  while (pos <= db_path.size()) {
    std::size_t end = db_path.find('/', pos);
    if (end == std::string_view::npos) end = db_path.size();
    std::string_view c = db_path.substr(pos, end - pos);
    pos = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") return rt::Err("db_path refused: it holds a '..' component");
    if (is_leveldb_file_name(c))
      return rt::Err("db_path refused: the component '" + std::string(c) + "' is reserved for the store's own files");
    rel /= std::string(c);
  }
  return rel;
}

Store& Store::process() {
  static auto* store = new Store(store_root());  // never destroyed: calls may still run at exit
  return *store;
}

rt::Result<void> Store::db_insert(std::string_view db_path, std::string_view key, std::string_view value) const {
  auto r = with_store<bool>(root_, db_path, [&](leveldb::DB& db) -> rt::Result<bool> {
    auto s = db.Put(durable(), slice(key), slice(value));
    if (!s.ok()) return rt::Err(s.ToString());
    return true;
  });
  if (!r) return rt::Err(r.error());
  return rt::ok();
}

rt::Result<void> Store::db_delete(std::string_view db_path, std::string_view key) const {
  auto r = with_store<bool>(root_, db_path, [&](leveldb::DB& db) -> rt::Result<bool> {
    auto s = db.Delete(durable(), slice(key));  // an absent key is no error
    if (!s.ok()) return rt::Err(s.ToString());
    return true;
  });
  if (!r) return rt::Err(r.error());
  return rt::ok();
}

rt::Result<std::string> Store::db_get(std::string_view db_path, std::string_view key) const {
  return with_store<std::string>(root_, db_path, [&](leveldb::DB& db) -> rt::Result<std::string> {
    std::string value;
    auto s = db.Get(leveldb::ReadOptions(), slice(key), &value);
    if (s.IsNotFound()) return rt::Err(std::string(kItemNotFound));
    if (!s.ok()) return rt::Err(s.ToString());
    return value;
  });
}

rt::Result<std::vector<std::string>> Store::db_all_keys(std::string_view db_path) const {
  return list_all(root_, db_path, true);
}

rt::Result<std::vector<std::string>> Store::db_all_values(std::string_view db_path) const {
  return list_all(root_, db_path, false);
}

rt::Task<std::string> Store::insert_db(std::string db_path, std::string key, std::string value) const {
  auto job = [this, db_path = std::move(db_path), key = std::move(key), value = std::move(value)] {
    auto r = db_insert(db_path, key, value);
    return r ? std::string() : r.error();
  };
  auto op = rt::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

rt::Task<std::string> Store::delete_item_from_db(std::string db_path, std::string key) const {
  auto job = [this, db_path = std::move(db_path), key = std::move(key)] {
    auto r = db_delete(db_path, key);
    return r ? std::string() : r.error();
  };
  auto op = rt::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

rt::Task<GetItemReply> Store::get_item_from_db(std::string db_path, std::string key) const {
  auto job = [this, db_path = std::move(db_path), key = std::move(key)] {
    auto r = db_get(db_path, key);
    return r ? GetItemReply{std::move(*r), {}} : GetItemReply{{}, r.error()};
  };
  auto op = rt::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

rt::Task<GetAllReply> Store::get_all_keys_from_db(std::string db_path) const {
  auto job = [this, db_path = std::move(db_path)] {
    auto r = db_all_keys(db_path);
    return r ? GetAllReply{std::move(*r), {}} : GetAllReply{{}, r.error()};
  };
  auto op = rt::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

rt::Task<GetAllReply> Store::get_all_values_from_db(std::string db_path) const {
  auto job = [this, db_path = std::move(db_path)] {
    auto r = db_all_values(db_path);
    return r ? GetAllReply{std::move(*r), {}} : GetAllReply{{}, r.error()};
  };
  auto op = rt::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

}  // namespace grpc_server
