// The hidraw node library: preloaded (LD_PRELOAD) into a process under test, it serves
// /dev/hidrawN from the simulated kernel named by SIM_HIDRAW_SOCKET, with the calls hidapi's
// hidraw backend makes (open, read, write, poll, ioctl, fstat, close) behaving as the kernel's
// hidraw driver makes them behave. Every other path and descriptor goes to the C library
// untouched; without SIM_HIDRAW_SOCKET nothing is served.
//
// Build it with -fno-optimize-sibling-calls: a dlsym(RTLD_NEXT, ...) compiled as a tail call
// is seen by the C library as made by the loader, and the lookup then fails at load time.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tests/support/hidraw_kernel/protocol.hpp"

// stat64 and fstat64 below fill a caller's struct stat64 through a struct stat pointer, so a
// platform where the two differ in size must not build.
static_assert(sizeof(struct stat) == sizeof(struct stat64), "stat and stat64 are one layout here");

namespace {

using namespace hidraw_sim;

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using OpenAt2Fn = int (*)(int, const char*, int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using PollFn = int (*)(struct pollfd*, nfds_t, int);
using PpollFn = int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
using FstatFn = int (*)(int, struct stat*);
using StatFn = int (*)(const char*, struct stat*);

// The next definition of each call after this library. The code below uses these pointers for
// calls it also interposes, so that it does not re-enter its own wrappers. Static storage starts
// them as null, which get() takes as not yet looked up.
struct Real {
  OpenFn open, open64;
  OpenAtFn openat, openat64;
  Open2Fn open_2, open64_2;
  OpenAt2Fn openat_2, openat64_2;
  ReadFn read;
  WriteFn write;
  CloseFn close;
  IoctlFn ioctl;
  PollFn poll;
  PpollFn ppoll;
  FstatFn fstat, fstat64;
  StatFn stat, stat64;
};
Real real;

// RTLD_NEXT starts the search behind this library, so the lookup does not find the wrapper of the
// same name defined here.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A name that is not found leaves its pointer null, and get() then tries the lookup again at the
// next use.
__attribute__((constructor)) void resolve() {
  real.open = next<OpenFn>("open");
  real.open64 = next<OpenFn>("open64");
  real.openat = next<OpenAtFn>("openat");
  real.openat64 = next<OpenAtFn>("openat64");
  real.open_2 = next<Open2Fn>("__open_2");
  real.open64_2 = next<Open2Fn>("__open64_2");
  real.openat_2 = next<OpenAt2Fn>("__openat_2");
  real.openat64_2 = next<OpenAt2Fn>("__openat64_2");
  real.read = next<ReadFn>("read");
  real.write = next<WriteFn>("write");
  real.close = next<CloseFn>("close");
  real.ioctl = next<IoctlFn>("ioctl");
  real.poll = next<PollFn>("poll");
  real.ppoll = next<PpollFn>("ppoll");
  real.fstat = next<FstatFn>("fstat");
  real.fstat64 = next<FstatFn>("fstat64");
  real.stat = next<StatFn>("stat");
  real.stat64 = next<StatFn>("stat64");
}

// Calls that arrive before the constructor ran (another library's constructor) resolve late.
template <class F>
F get(F& slot, const char* name) {
  if (slot == nullptr) slot = next<F>(name);
  return slot;
}

// One slot per descriptor number that is a served node: its control connection and what fstat
// tells about it. Calls on one node are serialised on its control connection.
constexpr int kMaxFd = 1 << 16;
// The index is the number of the data connection, the descriptor the caller holds. The control
// descriptor is stored plus one because 0 is a valid descriptor while zeroed static storage has to
// mean an empty slot.
struct Slot {
  std::atomic<int> ctl{0};  // control connection + 1; 0: not a served node
  std::atomic<std::uint32_t> minor{0};
  std::atomic<std::uint32_t> mode{0}, uid{0}, gid{0};
};
Slot slots[kMaxFd];
// Picked by descriptor number modulo 64. Descriptors 5 and 69 share a lock, which merely makes
// their calls wait for each other.
std::mutex call_locks[64];
// Lets poll and ppoll skip the walk over their entries while no node is open.
std::atomic<int> served{0};  // served nodes open in this process

// The range test comes first, as it guards the array index. The acquire load pairs with the
// release store in open_node: whoever sees a nonzero ctl also sees the minor, mode and owner
// stored before it.
bool is_served(int fd) {
  return fd >= 0 && fd < kMaxFd && slots[fd].ctl.load(std::memory_order_acquire) != 0;
}

// "/dev/hidraw<digits>" while a simulated kernel is named.
bool served_path(const char* path, std::uint32_t* minor) {
  if (path == nullptr || getenv(kSocketEnv) == nullptr) return false;
  static const char kPrefix[] = "/dev/hidraw";
  // sizeof counts the terminating zero, so one is taken off to compare just the visible prefix.
  if (strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* p = path + sizeof kPrefix - 1;
  if (*p == '\0') return false;
  std::uint32_t n = 0;
  for (; *p != '\0'; ++p) {
    // The limit is tested before the multiplication, so n cannot overflow: from 1000000 one more
    // digit gives at most 10000009, and a digit after that is refused.
    if (*p < '0' || *p > '9' || n > 1000000) return false;
    n = n * 10 + static_cast<std::uint32_t>(*p - '0');
  }
  *minor = n;
  // The caller's minor is written on success alone; on false it stays uninitialised in the callers
  // and must not be read.
  return true;
}

// Gives a fresh connection to the simulated kernel, or -1. The caller owns the descriptor and
// turns a failure into the errno that suits its call.
int connect_kernel(bool cloexec) {
  const char* name = getenv(kSocketEnv);
  if (name == nullptr) return -1;
  int s = socket(AF_UNIX, SOCK_SEQPACKET | (cloexec ? SOCK_CLOEXEC : 0), 0);
  if (s < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Two bytes of sun_path stay free: the leading zero that marks an abstract name, and one at the
  // end.
  const size_t n = strnlen(name, sizeof addr.sun_path - 2);
  memcpy(addr.sun_path + 1, name, n);  // abstract name
  // An abstract name is as long as the address length says, not ended by a zero, so the length
  // must count exactly the bytes used: a 16-character name gives 2 + 1 + 16 = 19.
  if (connect(s, reinterpret_cast<sockaddr*>(&addr),
              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
    get(real.close, "close")(s);
    return -1;
  }
  return s;
}

// One request and its reply on a connection. A connection that fails is the node gone.
Reply call(int conn, Request rq, const void* in, void* out, std::uint32_t out_cap,
           std::uint32_t* out_len) {
  Reply rp{-1, ENODEV, 0, 0};
  // Without an input buffer the length is forced to 0, so the header does not announce bytes that
  // are not sent.
  rq.len = in != nullptr ? rq.len : 0;
  // Header and payload are gathered into one sendmsg, because on a SOCK_SEQPACKET socket two sends
  // would arrive as two messages.
  iovec send_iov[2] = {{&rq, sizeof rq}, {const_cast<void*>(in), rq.len}};
  msghdr sm{};
  sm.msg_iov = send_iov;
  sm.msg_iovlen = rq.len != 0 ? 2 : 1;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could kill the
    // process under test.
    sent = sendmsg(conn, &sm, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return rp;
  // The reply is scattered the same way: its header lands in rp and what follows in out, at most
  // out_cap bytes.
  iovec recv_iov[2] = {{&rp, sizeof rp}, {out, out_cap}};
  msghdr rm{};
  rm.msg_iov = recv_iov;
  rm.msg_iovlen = out != nullptr ? 2 : 1;
  ssize_t got;
  do {
    got = recvmsg(conn, &rm, 0);
  } while (got < 0 && errno == EINTR);
  // Covers a failed receive, an ended connection (0 bytes) and a truncated header. A fresh Reply
  // is returned because rp may be partly overwritten.
  if (got < static_cast<ssize_t>(sizeof rp)) return Reply{-1, ENODEV, 0, 0};
  // The data length comes from the size of the message: a reply of 32 bytes is 16 of header and 16
  // of NodeStat.
  if (out_len != nullptr)
    *out_len = static_cast<std::uint32_t>(got) - static_cast<std::uint32_t>(sizeof rp);
  return rp;
}

// Callers close their descriptors before they come here, so that a close cannot overwrite the
// errno set.
int fail(int err) {
  errno = err;
  return -1;
}

// Open on the first connection yields a handle, and Attach on a second one ties that to the same
// open file. The first connection becomes the caller's descriptor, the second goes into the slot;
// on failure both are closed here.
int open_node(std::uint32_t minor, int flags) {
  const bool cloexec = (flags & O_CLOEXEC) != 0;
  int data = connect_kernel(cloexec);
  if (data < 0) return fail(ENOENT);
  NodeStat st{};
  std::uint32_t got = 0;
  Reply r = call(
      data,
      Request{static_cast<std::uint32_t>(Op::Open), minor, static_cast<std::uint32_t>(flags), 0},
      nullptr, &st, sizeof st, &got);
  // A refusal passes on the kernel's errno; a success without a complete NodeStat counts as EIO.
  if (r.ret < 0 || got != sizeof st) {
    get(real.close, "close")(data);
    return fail(r.ret < 0 ? r.err : EIO);
  }
  const std::uint32_t handle = static_cast<std::uint32_t>(r.ret);
  int ctl = connect_kernel(cloexec);
  // The tests run left to right, so Attach is sent only with a valid control connection and a
  // descriptor number that fits the slot table. A number of 65536 or more is reported as EMFILE.
  if (ctl < 0 || data >= kMaxFd ||
      call(ctl, Request{static_cast<std::uint32_t>(Op::Attach), handle, 0, 0}, nullptr, nullptr, 0,
           nullptr)
              .ret < 0) {
    if (ctl >= 0) get(real.close, "close")(ctl);
    get(real.close, "close")(data);
    return fail(data >= kMaxFd ? EMFILE : ENODEV);
  }
  // Set after the Open exchange, since a non-blocking receive there could fail before the reply
  // arrived. The control connection stays blocking, so writes and ioctls wait for their answer.
  if ((flags & O_NONBLOCK) != 0) fcntl(data, F_SETFL, O_NONBLOCK);
  Slot& s = slots[data];
  s.minor.store(st.minor);
  s.mode.store(st.mode);
  s.uid.store(st.uid);
  s.gid.store(st.gid);
  // Stored last: this is what makes the descriptor count as served, and the fields above must be
  // in place by then.
  s.ctl.store(ctl + 1, std::memory_order_release);
  served.fetch_add(1);
  return data;
}

// Asks the kernel anew at each call and leaves no slot behind, so the answer is the node's mode
// and owner at this moment.
int stat_node(std::uint32_t minor, struct stat* out) {
  int conn = connect_kernel(true);
  if (conn < 0) return fail(ENOENT);
  NodeStat st{};
  std::uint32_t got = 0;
  Reply r = call(conn, Request{static_cast<std::uint32_t>(Op::Stat), minor, 0, 0}, nullptr, &st,
                 sizeof st, &got);
  get(real.close, "close")(conn);
  if (r.ret < 0) return fail(r.err);
  if (got != sizeof st) return fail(EIO);
  // Fields not set below, such as size and times, read as zero.
  memset(out, 0, sizeof *out);
  out->st_mode = S_IFCHR | st.mode;
  out->st_uid = st.uid;
  out->st_gid = st.gid;
  out->st_rdev = makedev(kHidrawMajor, st.minor);
  out->st_nlink = 1;
  out->st_blksize = 4096;
  return 0;
}

// Expects st already filled by the real fstat, which saw a socket. It replaces the fields that
// would give that away, with mode and owner as they were when the node was opened.
void describe_served(int fd, struct stat* st) {
  const Slot& s = slots[fd];
  st->st_mode = S_IFCHR | s.mode.load();
  st->st_uid = s.uid.load();
  st->st_gid = s.gid.load();
  st->st_rdev = makedev(kHidrawMajor, s.minor.load());
  st->st_size = 0;
}

// A request on the node's control connection, one at a time per node.
Reply node_call(int fd, Request rq, const void* in, void* out, std::uint32_t out_cap,
                std::uint32_t* out_len) {
  // An emptied slot gives -1 here, which happens when another thread closed the descriptor after
  // the caller's is_served check; that ends as EBADF.
  const int ctl = slots[fd].ctl.load(std::memory_order_acquire) - 1;
  if (ctl < 0) return Reply{-1, EBADF, 0, 0};
  // Held across both send and receive, so that two threads on one node cannot take each other's
  // replies.
  std::lock_guard lock(call_locks[fd % 64]);
  return call(ctl, rq, in, out, out_cap, out_len);
}

// As hidraw's poll: always writable, readable while reports are queued, and once the device is
// gone an error and a hang-up, even while reports are still queued.
void hidraw_revents(pollfd& p) {
  if (p.revents == 0 || !is_served(p.fd)) return;
  // The result is built up anew from the socket's events; POLLNVAL is the one bit taken over
  // unconditionally.
  short out = p.revents & POLLNVAL;
  if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
    out |= POLLERR | POLLHUP;
    int queued = 0;
    // A socket that was shut down polls as readable even when empty, so POLLIN proves nothing here
    // and the byte count decides. With POLLIN and POLLOUT asked and nothing queued, the caller
    // gets POLLERR, POLLHUP and POLLOUT.
    if (get(real.ioctl, "ioctl")(p.fd, FIONREAD, &queued) == 0 && queued > 0)
      out |= p.events & (POLLIN | POLLRDNORM);
  } else {
    out |= p.revents & (POLLIN | POLLRDNORM);
  }
  // Writes travel on the control connection, so the send buffer of the data socket says nothing
  // about them and is not consulted.
  out |= p.events & (POLLOUT | POLLWRNORM);
  p.revents = out;
}

int open_common(const char* path, int flags, mode_t mode, OpenFn fallback) {
  std::uint32_t minor;
  if (served_path(path, &minor)) return open_node(minor, flags);
  return fallback(path, flags, mode);
}

// Only an absolute path can name a served node, because openat ignores dirfd for it. A relative
// path goes to the C library, wherever dirfd points.
int openat_common(int dirfd, const char* path, int flags, mode_t mode, OpenAtFn fallback) {
  std::uint32_t minor;
  if (path != nullptr && path[0] == '/' && served_path(path, &minor))
    return open_node(minor, flags);
  return fallback(dirfd, path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

// Marks the library as loaded, for the test process to check.
__attribute__((visibility("default"))) int sim_hidraw_preload_loaded = 1;

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, get(real.open, "open"));
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, get(real.open64, "open64"));
}

// Fortified glibc headers can turn a two-argument open into this call, so it has to be caught like
// open itself.
int __open_2(const char* path, int flags) {
  std::uint32_t minor;
  if (served_path(path, &minor)) return open_node(minor, flags);
  return get(real.open_2, "__open_2")(path, flags);
}

int __open64_2(const char* path, int flags) {
  std::uint32_t minor;
  if (served_path(path, &minor)) return open_node(minor, flags);
  return get(real.open64_2, "__open64_2")(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return openat_common(dirfd, path, flags, mode, get(real.openat, "openat"));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return openat_common(dirfd, path, flags, mode, get(real.openat64, "openat64"));
}

// The fortified form of openat, with the same rule for absolute paths as openat_common.
int __openat_2(int dirfd, const char* path, int flags) {
  std::uint32_t minor;
  if (path != nullptr && path[0] == '/' && served_path(path, &minor))
    return open_node(minor, flags);
  return get(real.openat_2, "__openat_2")(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
  std::uint32_t minor;
  if (path != nullptr && path[0] == '/' && served_path(path, &minor))
    return open_node(minor, flags);
  return get(real.openat64_2, "__openat64_2")(dirfd, path, flags);
}

// One report per read, cut to the buffer (the rest of it is lost); once the device is gone and
// the queued reports are read, EIO.
ssize_t read(int fd, void* buf, size_t count) {
  if (!is_served(fd)) return get(real.read, "read")(fd, buf, count);
  // Returns before recv, because receiving into an empty buffer would still take a whole report
  // off the queue.
  if (count == 0) return 0;
  ssize_t n = recv(fd, buf, count, 0);
  if (n > 0) {
    // One acknowledgement per report taken, whatever part of it fitted the buffer. MSG_DONTWAIT
    // keeps the reader from blocking on it, and its result is ignored because the report has
    // already been received.
    const std::uint8_t ack = kAck;
    (void)send(fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n;
  }
  // recv gives 0 once the connection is shut down and its queue is drained. A negative result
  // keeps the errno of recv, such as EAGAIN on a non-blocking node with no report.
  if (n == 0) return fail(EIO);
  return n;
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (!is_served(fd)) return get(real.write, "write")(fd, buf, count);
  // Tested before the cast to 32 bits, which could cut a huge count down to a small one. A length
  // of 16385 still goes to the kernel for its answer; 16386 is refused here.
  if (count > kMaxReport + 1) return fail(EINVAL);
  Reply r = node_call(
      fd, Request{static_cast<std::uint32_t>(Op::Write), 0, 0, static_cast<std::uint32_t>(count)},
      buf, nullptr, 0, nullptr);
  if (r.ret < 0) return fail(r.err);
  return r.ret;
}

int close(int fd) {
  if (is_served(fd)) {
    // The exchange hands the control connection to one caller even if two threads close the same
    // descriptor. The slot is emptied before the descriptor is released below, so a new file that
    // gets the same number is not mistaken for a node.
    const int ctl = slots[fd].ctl.exchange(0) - 1;
    if (ctl >= 0) {
      get(real.close, "close")(ctl);
      served.fetch_sub(1);
    }
  }
  return get(real.close, "close")(fd);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!is_served(fd)) return get(real.ioctl, "ioctl")(fd, request, arg);
  switch (request) {
    case FIONBIO:
    case FIOASYNC:
    case FIOCLEX:
    case FIONCLEX:
      return get(real.ioctl, "ioctl")(fd, request, arg);  // handled by the VFS for every file
    default: break;
  }
  // Direction and size are encoded in the request number. A feature request for 65 bytes carries
  // both directions and size 65, so 65 bytes go in; HIDIOCGRDESCSIZE only reads, so none do.
  const unsigned dir = _IOC_DIR(request);
  const unsigned size = _IOC_SIZE(request);
  // Needs its own case: its number says it only reads, yet the caller's length field at the start
  // of the struct is input.
  const bool rdesc = request == HIDIOCGRDESC;
  // What the kernel reads from the caller: the length field of HIDIOCGRDESC, or the whole
  // argument of a request that writes.
  const std::uint32_t in_len = rdesc ? 4 : (dir & _IOC_WRITE) != 0 ? size : 0;
  // Per thread, because calls on different nodes can run at the same time, and static, to keep 16
  // KiB off the caller's stack.
  static thread_local std::uint8_t out[kMaxReport];
  std::uint32_t out_len = 0;
  Reply r = node_call(fd,
                      Request{static_cast<std::uint32_t>(Op::Ioctl), 0,
                              static_cast<std::uint32_t>(request), in_len},
                      in_len != 0 ? arg : nullptr, out, sizeof out, &out_len);
  if (r.ret < 0) return fail(r.err);
  if (rdesc) {
    // The descriptor bytes go behind the 4-byte length field, which keeps the caller's value.
    memcpy(static_cast<std::uint8_t*>(arg) + 4, out, out_len);
  } else if ((dir & _IOC_READ) != 0 && out_len != 0) {
    // Cut to the size in the request, so a longer answer cannot run past the caller's buffer. A
    // 9-byte answer to a 65-byte request changes the first 9 bytes only.
    memcpy(arg, out, out_len < size ? out_len : size);
  }
  return r.ret;
}

// The real poll waits on the data sockets, and the events are translated afterwards. On a time-out
// or an error there is nothing to translate.
int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  const int r = get(real.poll, "poll")(fds, nfds, timeout);
  if (r > 0 && served.load() != 0)
    for (nfds_t i = 0; i < nfds; ++i) hidraw_revents(fds[i]);
  return r;
}

// The same translation as in poll; the time-out and the signal mask are left to the real call.
int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* mask) {
  const int r = get(real.ppoll, "ppoll")(fds, nfds, timeout, mask);
  if (r > 0 && served.load() != 0)
    for (nfds_t i = 0; i < nfds; ++i) hidraw_revents(fds[i]);
  return r;
}

// The real call runs first and fills the whole struct; the node's fields are then laid over it.
int fstat(int fd, struct stat* st) __THROW {
  const int r = get(real.fstat, "fstat")(fd, st);
  if (r == 0 && is_served(fd)) describe_served(fd, st);
  return r;
}

int fstat64(int fd, struct stat64* st) __THROW {
  // The slot holds the pointer under the struct stat type, so it is cast back to its true type
  // before the call.
  auto f = reinterpret_cast<int (*)(int, struct stat64*)>(get(real.fstat64, "fstat64"));
  const int r = f(fd, st);
  if (r == 0 && is_served(fd)) describe_served(fd, reinterpret_cast<struct stat*>(st));
  return r;
}

// The path is answered by the simulated kernel, so no file needs to exist under /dev for it.
int stat(const char* __restrict path, struct stat* __restrict st) __THROW {
  std::uint32_t minor;
  if (served_path(path, &minor)) return stat_node(minor, st);
  return get(real.stat, "stat")(path, st);
}

int stat64(const char* __restrict path, struct stat64* __restrict st) __THROW {
  std::uint32_t minor;
  if (served_path(path, &minor)) return stat_node(minor, reinterpret_cast<struct stat*>(st));
  auto f = reinterpret_cast<int (*)(const char*, struct stat64*)>(get(real.stat64, "stat64"));
  return f(path, st);
}

}  // extern "C"
