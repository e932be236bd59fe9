/*
 * Checks a key-value store that keeps each db_path in its own folder below one root, through
 * blocking calls that return results and coroutine calls whose replies carry the error as text.
 * Each fixture test gets a fresh root in a temporary directory. Coroutines run on the runtime's
 * executors while the test thread waits on futures. To study waiting calls, a test takes a
 * folder's turn itself, starts calls, waits until they are counted and then lets the turn go.
 * Child processes play the other program that holds a store open and the writer that is killed.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "grpc_server/store.hpp"
#include "rt/runtime.hpp"

// POSIX leaves this declaration to the program; posix_spawn below hands it on, so that the child
// gets the test's environment.
extern char** environ;

namespace fs = std::filesystem;
using grpc_server::GetAllReply;
using grpc_server::GetItemReply;
using grpc_server::Store;
using Strings = std::vector<std::string>;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "store_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer, and the path is taken from it afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw for a failed removal, which would end the
    // process if it left a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every file and folder below `dir`, relative to it.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  // A folder that does not exist counts as empty; the iterator below would throw for it.
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// A child process of the store tool with pipes to its standard input and output.
class Tool {
 public:
  explicit Tool(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the pipes' original descriptors out of the child. If it inherited the
    // write end of its own input, it would never see that input end. The copies that dup2 makes as
    // 0 and 1 do not carry the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), STORE_TOOL);
    // The pointers refer to the strings in args, which must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, STORE_TOOL, &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies of these two ends. While the parent kept out[1] open, reading
    // from_ would never reach the end of output after the child's exit.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
  }
  ~Tool() {
    if (to_ >= 0) close(to_);
    // A child that was not waited for yet is killed and reaped here, so a test that stops at a
    // failed ASSERT leaves no process behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ != nullptr) fclose(from_);
  }
  // The next line the tool printed, without its newline; empty at the end of its output.
  std::string line() {
    char buf[256];
    // Blocks until the tool prints a line or its output ends. A line of more than 255 characters
    // would come back in pieces.
    if (fgets(buf, sizeof buf, from_) == nullptr) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void close_stdin_and_wait() {
    // The end of its input is the tool's signal to finish; waitpid then blocks until it has
    // exited, and with it its file locks are gone.
    close(to_);
    to_ = -1;
    waitpid(pid_, nullptr, 0);
    // Marks the child as reaped, so that the destructor does not signal a process id that may by
    // then belong to another process.
    pid_ = -1;
  }
  void kill_hard() {
    // SIGKILL cannot be caught, so the tool gets no chance to flush or close its store.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// The order of the members matters: root is built from tmp and store from root, and in reverse the
// store is destroyed before its folder is removed.
class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path root = tmp.path() / "corvel_db";
  Store store{root};
};

template <class T>
T await_on_runtime(rt::Task<T> t) {
  // Blocks the calling thread and rethrows what the coroutine threw. It is meant for the test
  // thread; a worker waiting here for a task queued on itself would never wake.
  return boost::asio::co_spawn(rt::next_executor(), std::move(t), boost::asio::use_future).get();
}

// Takes the folder's turn as a call would, for the test to hold.
grpc_server::FolderTurns::Turn hold_turn(const Store& store, std::string db_path) {
  // The path is a by-value parameter and so lives in the coroutine's frame across the wait; the
  // store is a reference, which holds because the caller blocks in get() until the coroutine ends.
  auto take = [](const Store& s,
                 std::string p) -> rt::Task<std::optional<grpc_server::FolderTurns::Turn>> {
    auto op = s.hold(std::move(p));
    auto r = co_await std::move(op);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  };
  auto turn = boost::asio::co_spawn(rt::next_executor(), take(store, std::move(db_path)),
                                    boost::asio::use_future)
                  .get();
  if (!turn) throw std::runtime_error("no turn");
  return std::move(*turn);
}

// Waits until `n` calls hold or wait for the folder's turn (a bound against hanging only).
bool wait_for_calls(const Store& store, std::string_view db_path, std::size_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The count must match exactly and includes the holder: with the turn held and 100 calls
  // waiting, n is 101.
  while (store.calls_on(db_path) != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Linux lists each thread of the process as one entry of /proc/self/task.
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

}  // namespace

TEST(StoreRoot, ComesFromHomeThenThePasswdEntryThenTheWorkingDirectory) {
  using grpc_server::store_root_from;
  EXPECT_EQ(store_root_from("/home/ann", "/home/pw"), fs::path("/home/ann/corvel_db"));
  EXPECT_EQ(store_root_from("", "/home/pw"), fs::path("/home/pw/corvel_db"));
  // A relative home is passed over just like an empty one, so the root does not depend on the
  // working directory while the passwd entry gives a path.
  EXPECT_EQ(store_root_from("relative/home", "/home/pw"), fs::path("/home/pw/corvel_db"));
  EXPECT_EQ(store_root_from(std::nullopt, "/home/pw"), fs::path("/home/pw/corvel_db"));
  EXPECT_EQ(store_root_from(std::nullopt, std::nullopt), fs::path("./corvel_db"));
  EXPECT_EQ(store_root_from(std::nullopt, ""), fs::path("./corvel_db"));
}

TEST_F(StoreTest, RoundTripsThroughTheFolder) {
  ASSERT_TRUE(store.db_insert("notes", "k", "first"));
  ASSERT_TRUE(store.db_insert("notes", "k", "second"));  // replaces silently
  EXPECT_EQ(store.db_get("notes", "k").value(), "second");
  EXPECT_EQ(store.db_all_keys("notes").value(), Strings{"k"});

  // The same key in another store keeps its own value; an empty db_path is the root itself.
  ASSERT_TRUE(store.db_insert("other", "k", "elsewhere"));
  ASSERT_TRUE(store.db_insert("", "k", "at the root"));
  EXPECT_EQ(store.db_get("notes", "k").value(), "second");
  EXPECT_EQ(store.db_get("other", "k").value(), "elsewhere");
  EXPECT_EQ(store.db_get("", "k").value(), "at the root");
  // The root is a store itself, with its files next to the folders of the other stores. That is
  // why the names of such files are refused as a db_path further down.
  EXPECT_TRUE(fs::exists(root / "CURRENT"));
  EXPECT_TRUE(fs::exists(root / "notes" / "CURRENT"));

  // Deleting an absent key is success; a deleted key is gone.
  EXPECT_TRUE(store.db_delete("notes", "never stored"));
  ASSERT_TRUE(store.db_delete("notes", "k"));
  auto gone = store.db_get("notes", "k");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "can not find item");

  // Empty keys and values are ordinary entries.
  ASSERT_TRUE(store.db_insert("notes", "", "empty key"));
  ASSERT_TRUE(store.db_insert("notes", "e", ""));
  EXPECT_EQ(store.db_get("notes", "").value(), "empty key");
  EXPECT_EQ(store.db_get("notes", "e").value(), "");
  // The empty key sorts before every other key.
  EXPECT_EQ(store.db_all_keys("notes").value(), (Strings{"", "e"}));
  EXPECT_EQ(store.db_all_values("notes").value(), (Strings{"empty key", ""}));

  // Nested stores, their parents created on the way; a never-used store opens empty.
  EXPECT_EQ(store.db_all_keys("deep/er/still").value(), Strings{});
  EXPECT_TRUE(fs::exists(root / "deep" / "er" / "still" / "CURRENT"));
  EXPECT_EQ(store.db_get("fresh", "k").error().text(), "can not find item");
  // Even a lookup that finds nothing creates the folder, since reading opens the store.
  EXPECT_TRUE(fs::is_directory(root / "fresh"));
}

TEST_F(StoreTest, ListsInUnsignedByteOrder) {
  // The key with a zero byte needs its length given, or the string would end before that byte.
  const Strings keys = {"b", "a", "ab", "\x80", "\x7f", std::string("\0z", 2), "\xff"};
  for (auto& k : keys) ASSERT_TRUE(store.db_insert("order", k, "v" + k));
  // Signed characters would put \x80 (-128) and \xff (-1) before "a"; as unsigned bytes they are
  // 128 and 255 and come last.
  const Strings sorted = {std::string("\0z", 2), "a", "ab", "b", "\x7f", "\x80", "\xff"};
  EXPECT_EQ(store.db_all_keys("order").value(), sorted);
  Strings values;
  for (auto& k : sorted) values.push_back("v" + k);
  EXPECT_EQ(store.db_all_values("order").value(), values);
}

TEST_F(StoreTest, RefusesPathsThatLeaveTheRootOrHitTheStoresOwnFiles) {
  fs::create_directories(root);
  ASSERT_TRUE(store.db_insert("", "k", "v"));  // the root store exists, so its files are in place
  // Two snapshots: one of the root and one of its parent, where a path such as "../x" would leave
  // its traces.
  const auto inside = listing(root);
  const auto outside = listing(tmp.path());
  // A ".." is refused even where the path would end inside the root: "a/.." is the root itself and
  // "a/b/../../c" is just "c".
  const std::vector<std::string> refused = {
      "/abs",
      "/",
      "..",
      "../x",
      "a/../..",
      "x/../..",
      "a/..",
      "a/b/../../c",
      std::string("..\0", 3),
      std::string("a\0b", 3),
      "LOCK",
      "CURRENT",
      "LOG",
      "LOG.old",
      "MANIFEST-000001",
      "x/000003.log",
      "5.ldb",
      "a/12.sst",
      "000002.dbtmp",
  };
  for (auto& p : refused) {
    SCOPED_TRACE(testing::PrintToString(p));
    auto insert = store.db_insert(p, "k", "v");
    ASSERT_FALSE(insert);
    EXPECT_TRUE(insert.error().text().starts_with("db_path refused: ")) << insert.error().text();
    EXPECT_FALSE(store.db_get(p, "k"));
    EXPECT_FALSE(store.db_all_keys(p));
    EXPECT_FALSE(store.db_all_values(p));
    EXPECT_FALSE(store.db_delete(p, "k"));
  }
  // Neither the refused writes nor the refused reads created a file or folder.
  EXPECT_EQ(listing(root), inside);
  EXPECT_EQ(listing(tmp.path()), outside);

  // Names that only look alike are ordinary folders.
  for (std::string p : {"LOCKS", "x.log", "MANIFEST-", "MANIFEST-1a", "...", "a..b", "log"}) {
    // Store files are recognised by their full pattern: "x.log" has no number before the dot, and
    // "MANIFEST-1a" has more than digits after the dash. Dots matter only as a whole component, so
    // "..." and "a..b" pass.
    SCOPED_TRACE(p);
    EXPECT_TRUE(store.db_insert(p, "k", "v"));
  }
}

TEST_F(StoreTest, SpellingsOfOneFolderNameOneStore) {
  ASSERT_TRUE(store.db_insert("a/b", "k1", "v1"));
  ASSERT_TRUE(store.db_insert("./a//b/", "k2", "v2"));
  ASSERT_TRUE(store.db_insert("a/./b/.", "k3", "v3"));
  EXPECT_EQ(store.db_all_keys("a/b").value(), (Strings{"k1", "k2", "k3"}));
  ASSERT_TRUE(store.db_insert(".", "r", "root"));
  EXPECT_EQ(store.db_get("", "r").value(), "root");
}

TEST_F(StoreTest, ConcurrentCallsOnOneStoreAllLand) {
  // Four spellings of one folder and a symlink to it: without the in-process folder lock they
  // would open the store twice at once and lose writes, or fail with the lock error.
  ASSERT_TRUE(store.db_insert("x", "seed", ""));
  // Tidying the text of the path cannot reveal that "link" is "x"; the lock has to go by the
  // folder that the path leads to.
  fs::create_symlink(root / "x", root / "link");
  const Strings paths = {"x", "x/", "./x", "x//.", "link"};
  constexpr int kPerPath = 20;
  std::vector<std::future<std::string>> msgs;
  for (int i = 0; i < kPerPath; ++i)
    for (auto& p : paths)
      msgs.push_back(boost::asio::co_spawn(rt::next_executor(),
                                           store.insert_db(p, p + "#" + std::to_string(i), "v"),
                                           boost::asio::use_future));
  for (auto& m : msgs) EXPECT_EQ(m.get(), "");
  GetAllReply all = await_on_runtime(store.get_all_keys_from_db("x"));
  EXPECT_EQ(all.err, "");
  // Each key holds its spelling and number, so no call overwrites another: 5 paths times 20 calls
  // plus the seed make 101 keys.
  EXPECT_EQ(all.items.size(), paths.size() * kPerPath + 1);
}

TEST_F(StoreTest, CallsWaitingForTheirFolderHoldNoThread) {
  ASSERT_TRUE(store.db_insert("q", "seed", ""));
  // Taken before the calls start, as the base for the comparison below.
  const std::size_t before = thread_count();
  auto turn = std::make_optional(hold_turn(store, "q"));
  constexpr int kCalls = 100;
  std::vector<std::future<std::string>> msgs;
  for (int i = 0; i < kCalls; ++i)
    msgs.push_back(boost::asio::co_spawn(rt::next_executor(),
                                         store.insert_db("q", std::to_string(i), "v"),
                                         boost::asio::use_future));
  bool all_waiting = wait_for_calls(store, "q", kCalls + 1);
  // Not an ASSERT: the test must go on to release the turn and collect the calls, which use the
  // fixture's store.
  EXPECT_TRUE(all_waiting);
  // A thread for each waiting call would add about 100; the margin of 8 allows for a few unrelated
  // ones.
  EXPECT_LT(thread_count(), before + 8);
  turn.reset();
  for (auto& m : msgs) EXPECT_EQ(m.get(), "");
  EXPECT_EQ(store.db_all_keys("q")->size(), kCalls + 1u);
  EXPECT_EQ(store.calls_on("q"), 0u);
}

TEST_F(StoreTest, ACallWhoseClientLeftWhileWaitingNeverOpensTheStore) {
  // Holding a turn does not create the folder, which the existence check at the end relies on.
  auto turn = std::make_optional(hold_turn(store, "left/behind"));
  // The call and the cancellation share this executor, because a cancellation signal must not be
  // emitted while the call uses its slot on another thread.
  auto ex = rt::runtime().executor(0);
  boost::asio::cancellation_signal leave;
  auto call = boost::asio::co_spawn(
      ex, store.insert_db("left/behind", "k", "v"),
      boost::asio::bind_cancellation_slot(leave.slot(), boost::asio::use_future));
  ASSERT_TRUE(wait_for_calls(store, "left/behind", 2));
  // The client leaves, on the call's own thread as a transport does.
  boost::asio::post(ex, [&] { leave.emit(boost::asio::cancellation_type::terminal); });
  // The call ends at once, before the folder is free (the bound only guards against hanging).
  bool ended = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the call went on waiting after its client left";
  // While the turn is still held, 1 is the test's own hold; a call that went on waiting would make
  // it 2.
  EXPECT_EQ(store.calls_on("left/behind"), ended ? 1u : 2u);
  // Released before get(), so that even a call that missed the cancellation can finish and the
  // test does not hang.
  turn.reset();
  try {
    call.get();
    ADD_FAILURE() << "the call answered";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_EQ(store.calls_on("left/behind"), 0u);
  // Nothing was opened, so nothing was created.
  EXPECT_FALSE(fs::exists(root / "left"));
  // This lookup creates the folder, so it has to follow the check that nothing was there.
  EXPECT_EQ(store.db_get("left/behind", "k").error().text(), "can not find item");
}

TEST_F(StoreTest, ReplyContentOfTheAsyncCalls) {
  EXPECT_EQ(await_on_runtime(store.insert_db("s", "k", "v")), "");
  GetItemReply got = await_on_runtime(store.get_item_from_db("s", "k"));
  EXPECT_EQ(got.value, "v");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(await_on_runtime(store.delete_item_from_db("s", "k")), "");
  got = await_on_runtime(store.get_item_from_db("s", "k"));
  EXPECT_EQ(got.value, "");
  EXPECT_EQ(got.err, "can not find item");
  GetAllReply values = await_on_runtime(store.get_all_values_from_db("s"));
  EXPECT_TRUE(values.items.empty());
  EXPECT_EQ(values.err, "");

  // Errors leave the data empty.
  EXPECT_NE(await_on_runtime(store.insert_db("..", "k", "v")), "");
  got = await_on_runtime(store.get_item_from_db("/etc", "k"));
  EXPECT_EQ(got.value, "");
  EXPECT_NE(got.err, "");
  GetAllReply keys = await_on_runtime(store.get_all_keys_from_db("LOCK"));
  EXPECT_TRUE(keys.items.empty());
  EXPECT_NE(keys.err, "");
}

TEST_F(StoreTest, AnotherProcessHoldingTheStoreGivesTheLockErrorAtOnce) {
  ASSERT_TRUE(store.db_insert("shared", "before", "1"));
  {
    Tool holder({"hold", (root / "shared").string()});
    // Waiting for this line makes sure the other process has the store open before the insert
    // tries it.
    ASSERT_EQ(holder.line(), "held");
    auto r = store.db_insert("shared", "during", "2");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("IO error: lock ")) << r.error().text();
    EXPECT_NE(r.error().text().find((root / "shared" / "LOCK").string()), std::string::npos)
        << r.error().text();
    // Reading needs the lock as well, so it fails even for a value stored earlier.
    EXPECT_FALSE(store.db_get("shared", "before"));
    holder.close_stdin_and_wait();
  }
  // The refused insert is not kept for later: once the holder has gone, its key is still absent.
  EXPECT_EQ(store.db_get("shared", "during").error().text(), "can not find item");
  EXPECT_EQ(store.db_all_keys("shared").value(), Strings{"before"});
}

TEST_F(StoreTest, AKilledWriterLosesNoAcknowledgedValue) {
  long acknowledged = -1;
  {
    Tool writer({"write", root.string(), "journal"});
    for (int i = 0; i < 30; ++i) {
      std::string l = writer.line();
      ASSERT_FALSE(l.empty());
      // Each line is the number of a write the tool reports as done; the last one read is the
      // highest that must survive.
      acknowledged = std::stol(l);
    }
    writer.kill_hard();
  }
  // Checks up to the last number read. The writer may have got further before the kill, and those
  // later keys are left open.
  for (long i = 0; i <= acknowledged; ++i)
    EXPECT_EQ(store.db_get("journal", "k" + std::to_string(i)).value_or("missing"),
              "v" + std::to_string(i));
}

TEST_F(StoreTest, ManyCallsKeepTheFolderSmall) {
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.db_insert("busy", std::to_string(i), "v"));
  EXPECT_EQ(store.db_all_keys("busy")->size(), 200u);
  // Were each of the 200 calls to leave a file behind, the folder would hold far more than 20
  // entries.
  EXPECT_LT(std::distance(fs::directory_iterator(root / "busy"), fs::directory_iterator()), 20);
}
