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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace grpc_server {
namespace fs = std::filesystem;

fs::path store_root_from(std::optional<std::string> home, std::optional<std::string> passwd_home) {
  auto usable = [](const std::optional<std::string>& p) {
    return p && !p->empty() && (*p)[0] == '/';
  };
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
  while (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20))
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

// Two spellings of one folder that the path check cannot see as one (a symlink inside the root)
// still never have it open at once: a lock per folder identity on disk, which LevelDB's own lock
// cannot give inside one process. Calls meet here only through such an alias, since calls on one
// spelling already take turns, so a wait here is rare and short.
class AliasLocks {
 public:
  class Guard {
   public:
    Guard(AliasLocks& owner, std::pair<dev_t, ino_t> key, std::shared_ptr<std::mutex> m)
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
    AliasLocks& owner_;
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

  static AliasLocks& global() {
    static auto* locks = new AliasLocks;  // never destroyed: calls may still run at exit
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

// The blocking part of one call, once the folder's turn is ours: create the folders, open, run
// `op` on the open store, close.
template <class T, class Op>
rt::Result<T> with_store(const fs::path& folder, Op& op) {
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
  auto guard = AliasLocks::global().acquire({st.st_dev, st.st_ino});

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

fs::path folder_of(const fs::path& root, const fs::path& rel) {
  return rel.empty() ? root : root / rel;
}

// One whole call: the path check, the folder's turn, then the blocking part on the callers' pool.
template <class T, class Op>
rt::Task<rt::Result<T>> run_call(fs::path root, std::string db_path, Op op) {
  auto rel = check_db_path(db_path);
  DRIVER_CO_TRY(rel);
  fs::path folder = folder_of(root, *rel);
  auto take = FolderTurns::global().take(folder.string());
  FolderTurns::Turn turn = co_await std::move(take);
  auto job = rt::spawn_blocking(rt::Pool::Callers,
                                [folder = std::move(folder), op = std::move(op)]() mutable {
                                  return with_store<T>(folder, op);
                                });
  co_return co_await std::move(job);
}

// Runs a call and waits for it on the calling thread.
template <class T>
rt::Result<T> wait_for(rt::Task<rt::Result<T>> call) {
  auto wrapped = [](rt::Task<rt::Result<T>> c) -> rt::Task<std::optional<rt::Result<T>>> {
    rt::Result<T> r = co_await std::move(c);
    co_return std::optional<rt::Result<T>>(std::move(r));
  };
  return *boost::asio::co_spawn(rt::next_executor(), wrapped(std::move(call)),
                                boost::asio::use_future)
              .get();
}

// An acknowledged write must survive a crash of the service right after the reply.
leveldb::WriteOptions durable() {
  leveldb::WriteOptions w;
  w.sync = true;
  return w;
}

leveldb::Slice slice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

rt::Task<rt::Result<std::vector<std::string>>> list_all(fs::path root, std::string db_path,
                                                        bool keys) {
  return run_call<std::vector<std::string>>(
      std::move(root), std::move(db_path), [keys](leveldb::DB& db) {
        std::vector<std::string> out;
        std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
        // An entry that cannot be read ends the iterator with an error status, which is dropped:
        // the list holds what could be read.
        for (it->SeekToFirst(); it->Valid(); it->Next())
          out.push_back((keys ? it->key() : it->value()).ToString());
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
  if (db_path.find('\0') != std::string_view::npos)
    return rt::Err("db_path refused: it holds a NUL character");
  if (!db_path.empty() && db_path.front() == '/')
    return rt::Err("db_path refused: it is an absolute path");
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
      return rt::Err("db_path refused: the component '" + std::string(c) +
                     "' is reserved for the store's own files");
    rel /= std::string(c);
  }
  return rel;
}

Store& Store::process() {
  static auto* store = new Store(store_root());  // never destroyed: calls may still run at exit
  return *store;
}

// ---- folder turns

FolderTurns::Turn::Turn(FolderTurns* owner, std::string key, std::shared_ptr<rt::AsyncMutex> m,
                        rt::AsyncMutex::Guard g)
    : owner_(owner), key_(std::move(key)), m_(std::move(m)), guard_(std::move(g)) {}

FolderTurns::Turn::Turn(Turn&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      key_(std::move(o.key_)),
      m_(std::move(o.m_)),
      guard_(std::move(o.guard_)) {}

FolderTurns::Turn::~Turn() {
  if (owner_ == nullptr) return;
  guard_.unlock();
  owner_->leave(key_);
}

std::shared_ptr<rt::AsyncMutex> FolderTurns::join(const std::string& key) {
  std::lock_guard l(mu_);
  Entry& e = entries_[key];
  if (!e.m) e.m = std::make_shared<rt::AsyncMutex>();
  ++e.users;
  return e.m;
}

void FolderTurns::leave(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && --it->second.users == 0) entries_.erase(it);
}

std::size_t FolderTurns::users(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.users;
}

rt::Task<FolderTurns::Turn> FolderTurns::take(std::string key) {
  std::shared_ptr<rt::AsyncMutex> m = join(key);
  // A caller that leaves while waiting leaves the entry too.
  struct Leave {
    FolderTurns* self;
    const std::string* key;
    ~Leave() {
      if (self != nullptr) self->leave(*key);
    }
  } on_cancel{this, &key};
  auto lock = m->lock();
  rt::AsyncMutex::Guard g = co_await std::move(lock);
  on_cancel.self = nullptr;
  co_return Turn(this, std::move(key), std::move(m), std::move(g));
}

FolderTurns& FolderTurns::global() {
  static auto* turns = new FolderTurns;  // never destroyed: calls may still run at exit
  return *turns;
}

rt::Task<rt::Result<FolderTurns::Turn>> Store::hold(std::string db_path) const {
  auto rel = check_db_path(db_path);
  DRIVER_CO_TRY(rel);
  auto take = FolderTurns::global().take(folder_of(root_, *rel).string());
  co_return co_await std::move(take);
}

std::size_t Store::calls_on(std::string_view db_path) const {
  auto rel = check_db_path(db_path);
  return rel ? FolderTurns::global().users(folder_of(root_, *rel).string()) : 0;
}

// ---- the calls

namespace {

rt::Task<rt::Result<bool>> insert_call(fs::path root, std::string db_path, std::string key,
                                       std::string value) {
  return run_call<bool>(
      std::move(root), std::move(db_path),
      [key = std::move(key), value = std::move(value)](leveldb::DB& db) -> rt::Result<bool> {
        auto s = db.Put(durable(), slice(key), slice(value));
        if (!s.ok()) return rt::Err(s.ToString());
        return true;
      });
}

rt::Task<rt::Result<bool>> delete_call(fs::path root, std::string db_path, std::string key) {
  return run_call<bool>(std::move(root), std::move(db_path),
                        [key = std::move(key)](leveldb::DB& db) -> rt::Result<bool> {
                          auto s = db.Delete(durable(), slice(key));  // an absent key is no error
                          if (!s.ok()) return rt::Err(s.ToString());
                          return true;
                        });
}

rt::Task<rt::Result<std::string>> get_call(fs::path root, std::string db_path, std::string key) {
  return run_call<std::string>(std::move(root), std::move(db_path),
                               [key = std::move(key)](leveldb::DB& db) -> rt::Result<std::string> {
                                 std::string value;
                                 auto s = db.Get(leveldb::ReadOptions(), slice(key), &value);
                                 if (s.IsNotFound()) return rt::Err(std::string(kItemNotFound));
                                 if (!s.ok()) return rt::Err(s.ToString());
                                 return value;
                               });
}

rt::Result<void> done_or_error(const rt::Result<bool>& r) {
  DRIVER_TRY(r);
  return rt::ok();
}

std::string msg_of(const rt::Result<bool>& r) { return r ? std::string() : r.error().text(); }

GetAllReply get_all_reply(rt::Result<std::vector<std::string>> r) {
  if (!r) return GetAllReply{{}, r.error().text()};
  return GetAllReply{std::move(*r), {}};
}

}  // namespace

rt::Result<void> Store::db_insert(std::string_view db_path, std::string_view key,
                                  std::string_view value) const {
  return done_or_error(
      wait_for(insert_call(root_, std::string(db_path), std::string(key), std::string(value))));
}

rt::Result<void> Store::db_delete(std::string_view db_path, std::string_view key) const {
  return done_or_error(wait_for(delete_call(root_, std::string(db_path), std::string(key))));
}

rt::Result<std::string> Store::db_get(std::string_view db_path, std::string_view key) const {
  return wait_for(get_call(root_, std::string(db_path), std::string(key)));
}

rt::Result<std::vector<std::string>> Store::db_all_keys(std::string_view db_path) const {
  return wait_for(list_all(root_, std::string(db_path), true));
}

rt::Result<std::vector<std::string>> Store::db_all_values(std::string_view db_path) const {
  return wait_for(list_all(root_, std::string(db_path), false));
}

rt::Task<std::string> Store::insert_db(std::string db_path, std::string key,
                                       std::string value) const {
  auto op = insert_call(root_, std::move(db_path), std::move(key), std::move(value));
  rt::Result<bool> r = co_await std::move(op);
  co_return msg_of(r);
}

rt::Task<std::string> Store::delete_item_from_db(std::string db_path, std::string key) const {
  auto op = delete_call(root_, std::move(db_path), std::move(key));
  rt::Result<bool> r = co_await std::move(op);
  co_return msg_of(r);
}

rt::Task<GetItemReply> Store::get_item_from_db(std::string db_path, std::string key) const {
  auto op = get_call(root_, std::move(db_path), std::move(key));
  rt::Result<std::string> r = co_await std::move(op);
  if (!r) co_return GetItemReply{{}, r.error().text()};
  co_return GetItemReply{std::move(*r), {}};
}

rt::Task<GetAllReply> Store::get_all_keys_from_db(std::string db_path) const {
  auto op = list_all(root_, std::move(db_path), true);
  rt::Result<std::vector<std::string>> r = co_await std::move(op);
  co_return get_all_reply(std::move(r));
}

rt::Task<GetAllReply> Store::get_all_values_from_db(std::string db_path) const {
  auto op = list_all(root_, std::move(db_path), false);
  rt::Result<std::vector<std::string>> r = co_await std::move(op);
  co_return get_all_reply(std::move(r));
}

}  // namespace grpc_server
