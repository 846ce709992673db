// Disk writer, parallel extraction: small regular files are written and
// finished on worker threads while the caller reads the next entries.
//
// Everything that decides what a path names stays on the caller's thread,
// in archive order: the path checks, the refusal of symbolic links, the
// creation of directories and of the file itself (with O_EXCL), and every
// removal. A worker gets only a file the caller has just created and holds
// open, with its data gathered in memory: it writes the data, gives the
// file its size, restores owner, permissions and times through the
// descriptor, and closes it. So directories still come before what they
// hold, and a hard link that rewrites a file waits for the file's worker.
//
// Files go to the workers in archive order and come back in that order.
// A worker's failure is told through the failure callback once the file is
// back, and always before the writer reports anything of a later entry:
// every failure the caller's thread meets first waits for the files in
// flight (`parallel_sync`), as does close before the directory fix-ups. So
// the messages keep the order of the entries they belong to.
//
// Files travel in batches of up to kBatchFiles (or kBatchBytes of data), so
// that waking a worker costs little beside the work it is given. Memory is
// bounded: only files up to kJobMax bytes go to a worker, at most four
// batches per worker thread and two more are in flight, and their data
// together stays under kBytesMax.

#include "disk/disk_write_private.h"

#include <atomic>
#include <climits>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <utility>

#include "core/core_pool.h"

namespace kovo_lib::detail::disk_writer {

namespace {

constexpr int64_t kJobMax = 512 * 1024;
constexpr size_t kBytesMax = size_t{32} << 20;
constexpr size_t kBatchFiles = 32;
constexpr size_t kBatchBytes = size_t{1} << 20;
// The first batches are written on the caller's thread: a small archive
// is done before a thread would pay off, and starts none.
constexpr unsigned kInlineBatches = 4;

// Files of every parallel writer that were created and are not whole yet:
// gathered on the caller's thread, or handed to a worker.
std::atomic<int64_t> g_gathered{0};
std::atomic<int64_t> g_in_flight{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);

// A file handed to a worker, and what the worker leaves.
struct file_job {
  int fd = -1;
  int64_t filesize = 0;
  int todo = 0;
  int flags = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  detail::entry_ptr entry;
  kovo_string name;
  size_t data_at = 0; // where its data starts in the batch's bytes
  size_t data_size = 0;
  int status = KOVO_OK;
  int error_number = 0;
  kovo_string message;
};

struct file_batch {
  file_job files[kBatchFiles];
  size_t count = 0;
};

} // namespace

struct parallel final : kovo_block_codec {
  unsigned threads = 0;
  kovo_block_pool pool;
  // One handle per worker for the steps it runs; no other thread uses it.
  std::unique_ptr<kovo_write_disk[]> scratch;
  uid_t user_uid = 0;
  time_t start_time = 0;
  kovo_extract_failure_callback *failed = nullptr;
  void *failed_data = nullptr;
  size_t bytes_in_flight = 0;
  // The batch being filled; its data is the writer's `job_data`.
  std::unique_ptr<kovo_block_job> filling;
  file_batch *batch = nullptr;
  size_t submitted = 0;
  int64_t fsize_limit = INT64_MAX; // RLIMIT_FSIZE
  mode_t umask = 0;                // the process's, when the threads were set
  size_t files_held = 0;           // queued files, each with its descriptor
  size_t max_files = 256;

  ~parallel() override { delete batch; }
  void compress(unsigned worker, kovo_block_job &job) override;
  void run(kovo_write_disk *s, file_job &job, const unsigned char *data);
};

namespace {

// Keeps the first message of a file's steps, as extraction reports it.
void note_failure(file_job &job, kovo_write_disk *s) {
  job.error_number = kovo_errno(&s->archive);
  const char *msg = kovo_error_string(&s->archive);
  if (detail::strcpy(&job.message, msg != nullptr ? msg : "") == nullptr) {
    job.error_number = ENOMEM;
    job.status = KOVO_FATAL;
  }
}

// Hands the oldest batch back and tells its failures. With `wait`, waits
// for it; otherwise false when it is still being written (or none is
// queued).
bool retire_one(parallel &p, bool wait) {
  kovo_block_job *bj = p.pool.front(wait);
  if (bj == nullptr) return false;
  auto *batch = static_cast<file_batch *>(bj->owner);
  p.bytes_in_flight -= bj->in.size();
  p.files_held -= batch->count;
  for (size_t i = 0; i < batch->count; ++i) {
    const file_job &job = batch->files[i];
    if (job.status != KOVO_OK && p.failed != nullptr)
      p.failed(p.failed_data, job.entry.get(), job.status, job.error_number,
               job.message.s != nullptr ? job.message.s : "");
  }
  bj->owner = nullptr;
  delete batch;
  p.pool.pop_front();
  return true;
}

// Queues the batch being filled, after making room for it.
void flush_batch(kovo_write_disk *a) {
  parallel &p = *a->par;
  if (p.batch == nullptr) return;
  while (!p.pool.empty() && (p.pool.full() || p.bytes_in_flight + a->job_data.size() > kBytesMax))
    retire_one(p, true);
  std::swap(p.filling->in, a->job_data);
  a->job_data.clear();
  p.bytes_in_flight += p.filling->in.size();
  p.filling->owner = p.batch;
  g_gathered -= static_cast<int64_t>(p.batch->count);
  g_in_flight += static_cast<int64_t>(p.batch->count);
  p.batch = nullptr;
  if (p.submitted++ > kInlineBatches) {
    p.pool.submit(std::move(p.filling));
    return;
  }
  // The workers start with one of the first batches; signals are for the
  // caller's thread, never for them.
  sigset_t all, old;
  sigfillset(&all);
  // Signals a worker's own step raises still reach it: a write past the
  // file size limit (SIGXFSZ) ends the run as on the caller's thread.
  for (const int sig : {SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGPIPE})
    sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  p.pool.submit(std::move(p.filling));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Hands every file gathered so far to the workers; the current file, while
// its data comes in, stays with the writer.
int submit_gathered(kovo_write_disk *a) {
  if (!a->job_entry) {
    flush_batch(a);
  } else if (a->job_start > 0) {
    kovo_bytes own;
    if (!own.assign(a->job_data.data() + a->job_start, a->job_data.size() - a->job_start)) {
      if (parallel_write_now(a) == KOVO_FATAL) return KOVO_FATAL;
      flush_batch(a);
      return KOVO_OK;
    }
    a->job_data.resize(a->job_start);
    flush_batch(a);
    std::swap(a->job_data, own);
    a->job_start = 0;
  }
  return KOVO_OK;
}

// A file goes to a worker when nothing but its own descriptor is left to
// do: a new regular file of known, bounded size, with no attribute whose
// restoration looks at the run as a whole (ACLs, extended attributes and
// file flags warn once per run) and no test that reads another file's
// times.
bool job_eligible(const kovo_write_disk *a) {
  kovo_entry *e = a->entry.get();
  if (a->fd < 0 || (a->mode & KOVO_FILETYPE_MASK) != KOVO_FILETYPE_REG || kovo_entry_hardlink(e) != nullptr ||
      a->filesize < 0 || a->filesize > kJobMax || a->archive.error != nullptr)
    return false;
  if (a->flags & (KOVO_EXTRACT_SPARSE | KOVO_EXTRACT_NO_OVERWRITE_NEWER)) return false;
  if (kovo_entry_acl_count(e, KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT) > 0 ||
      kovo_entry_xattr_count(e) > 0)
    return false;
  unsigned long set = 0, clear = 0;
  kovo_entry_fflags(e, &set, &clear);
  return set == 0 && clear == 0;
}

} // namespace

void parallel::compress(unsigned worker, kovo_block_job &bj) {
  auto *batch = static_cast<file_batch *>(bj.owner);
  for (size_t i = 0; i < batch->count; ++i) run(&scratch[worker], batch->files[i], bj.in.data());
}

void parallel::run(kovo_write_disk *s, file_job &job, const unsigned char *data) {
  kovo_clear_error(&s->archive);
  s->user_uid = user_uid;
  s->start_time = start_time;
  s->flags = job.flags;
  s->todo = job.todo;
  s->mode = job.mode;
  s->uid = job.uid;
  s->gid = job.gid;
  s->owner_known = true;
  s->fd = job.fd;
  job.fd = -1;
  s->filesize = job.filesize;
  s->offset = 0;
  s->fd_offset = 0;
  s->write_failed = false;
  s->pst = nullptr;
  s->name = job.name.s;
  s->parent_fd = -1;
  s->parent_owned = false;
  s->leaf = nullptr;
  s->entry = std::move(job.entry);

  // The statuses combine as extraction combines a file's data and finish.
  int r = KOVO_OK;
  if (job.data_size > 0) {
    const ssize_t w = write_data_block(s, reinterpret_cast<const char *>(data + job.data_at), job.data_size);
    if (w < 0) r = static_cast<int>(w) < KOVO_WARN ? KOVO_WARN : static_cast<int>(w);
    if (r != KOVO_OK) note_failure(job, s);
  }
  kovo_clear_error(&s->archive);
  int r2 = finish_file(s);
  if (r2 < KOVO_WARN) r2 = KOVO_WARN;
  if (r2 != KOVO_OK && r == KOVO_OK) note_failure(job, s);
  job.status = detail::combine_status(job.status, detail::combine_status(r, r2));
  close_object(s);
  job.entry = std::move(s->entry);
  s->name = nullptr;
  --g_in_flight;
}

int parallel_before_header(kovo_write_disk *a) { return parallel_sync(a); }

// Which files get their data on a file system that fills up depends on
// the order of the writes: while little room is left, files are written
// in archive order on the caller's thread. Room for everything in flight,
// twice over and with a block for each file, counts as enough.
bool room_is_tight(kovo_write_disk *a) {
  parallel &p = *a->par;
  struct statvfs vfs;
  if (fstatvfs(a->fd, &vfs) != 0) return true;
  const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t files = static_cast<uint64_t>(kBatchFiles) * (4 * p.threads + 3);
  const uint64_t need = 2 * (kBytesMax + kBatchBytes + files * (vfs.f_frsize + 4096)) + (uint64_t{16} << 20);
  return vfs.f_favail < 2 * files || avail < need;
}

void parallel_after_header(kovo_write_disk *a) {
  if (!job_eligible(a)) return;
  parallel &p = *a->par;
  if (a->filesize > p.fsize_limit) {
    // Past the file size limit the write fails or ends the run: the files
    // before it are whole first, as they would be one at a time.
    parallel_sync(a);
    return;
  }
  if (p.batch == nullptr && room_is_tight(a)) {
    parallel_sync(a);
    return;
  }
  a->job_entry = true;
  a->job_start = a->job_data.size();
}

int parallel_write_now(kovo_write_disk *a) {
  a->job_entry = false;
  const size_t start = a->job_start;
  const size_t n = a->job_data.size() - start;
  if (n == 0) return KOVO_OK;
  const int64_t resume = a->offset;
  a->offset = 0;
  const ssize_t w = write_data_block(a, reinterpret_cast<const char *>(a->job_data.data() + start), n);
  a->job_data.resize(start);
  if (w < 0) return static_cast<int>(w);
  a->offset = resume;
  return KOVO_OK;
}

int parallel_submit(kovo_write_disk *a) {
  parallel &p = *a->par;
  a->job_entry = false;
  kovo_clear_error(&a->archive);
  // The lookups keep caches of their own: they run here.
  if (a->todo & (TODO_OWNER | TODO_SUID | TODO_SGID)) {
    a->uid =
        a->lookup_uid(a->lookup_uid_data, kovo_entry_uname(a->entry.get()), kovo_entry_uid(a->entry.get()));
    a->gid =
        a->lookup_gid(a->lookup_gid_data, kovo_entry_gname(a->entry.get()), kovo_entry_gid(a->entry.get()));
  }
  if (p.batch == nullptr && !out_of_memory_told(a)) {
    p.filling = p.pool.take_job();
    if (p.filling != nullptr) p.batch = new (std::nothrow) file_batch;
  }
  file_job *job = p.batch != nullptr ? &p.batch->files[p.batch->count] : nullptr;
  if (job == nullptr || out_of_memory_told(a) || detail::strcpy(&job->name, a->name) == nullptr) {
    // No room to queue it: the file is finished here, as without workers.
    const bool told = out_of_memory_told(a);
    int r = parallel_write_now(a);
    if (r < KOVO_WARN) r = KOVO_WARN;
    a->owner_known = true;
    const int r2 = told ? KOVO_FATAL : finish_file(a);
    a->owner_known = false;
    a->entry.reset();
    close_object(a);
    a->archive.state = KOVO_STATE_HEADER;
    const int ret = detail::combine_status(r, r2);
    if (ret != KOVO_OK) parallel_sync(a);
    return ret;
  }
  ++p.batch->count;
  ++g_gathered;
  job->fd = a->fd;
  a->fd = -1;
  job->filesize = a->filesize;
  job->todo = a->todo;
  job->flags = a->flags;
  job->mode = a->mode;
  job->uid = a->uid;
  job->gid = a->gid;
  job->entry = std::move(a->entry);
  job->data_at = a->job_start;
  job->data_size = a->job_data.size() - a->job_start;
  close_object(a);
  a->archive.state = KOVO_STATE_HEADER;

  // Every queued file holds its descriptor: never more than a share of
  // the descriptors the process may open.
  ++p.files_held;
  if (p.batch->count == kBatchFiles || a->job_data.size() >= kBatchBytes || p.files_held >= p.max_files)
    flush_batch(a);
  while (p.files_held >= p.max_files && retire_one(p, true)) {}
  // Batches already back are told now, in order.
  while (retire_one(p, false)) {}
  return KOVO_OK;
}

int parallel_sync(kovo_write_disk *a) {
  if (a->par == nullptr) return KOVO_OK;
  const int r = submit_gathered(a);
  while (retire_one(*a->par, true)) {}
  return r;
}

bool parallel_umask(const kovo_write_disk *a, mode_t &mask) {
  if ((a->par->umask & 0700) != 0) return false;
  mask = a->par->umask;
  return true;
}

int parallel_flush(kovo_write_disk *a) { return a->par != nullptr ? submit_gathered(a) : KOVO_OK; }

void parallel_free(kovo_write_disk *a) {
  if (a->par == nullptr) return;
  parallel_sync(a);
  a->par->pool.stop();
  delete a->par;
  a->par = nullptr;
}

} // namespace kovo_lib::detail::disk_writer

using namespace kovo_lib::detail::disk_writer;

int kovo_write_disk_set_threads(struct kovo *_a, int threads, kovo_extract_failure_callback *failed,
                                void *data) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_HEADER, "kovo_write_disk_set_threads");
  if (threads < 0) {
    kovo_set_error(&a->archive, EINVAL, "Invalid thread count %d", threads);
    return KOVO_FAILED;
  }
  parallel_free(a);
  const unsigned n = threads == 0 ? detail::available_cpus() : static_cast<unsigned>(threads);
  // Without a callback a worker's failure could not be told: one at a time.
  if (n < 2 || failed == nullptr) return KOVO_OK;
  auto p = detail::make_unique_nothrow<parallel>();
  if (p == nullptr) return detail::out_of_memory(&a->archive);
  p->scratch.reset(new (std::nothrow) kovo_write_disk[n]);
  if (p->scratch == nullptr || !p->pool.start(p.get(), n, 4, kInlineBatches))
    return detail::out_of_memory(&a->archive);
  p->threads = n;
  // The levels held were opened from the directory of their time.
  drop_cache(a);
  p->umask = ::umask(0);
  ::umask(p->umask);
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    p->fsize_limit = static_cast<int64_t>(rl.rlim_cur);
  // A quarter of the descriptors, between one batch and 1024 files.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    const rlim_t quarter = rl.rlim_cur == RLIM_INFINITY ? 1024 : rl.rlim_cur / 4;
    p->max_files = quarter > 1024 ? 1024 : quarter < kBatchFiles ? kBatchFiles : static_cast<size_t>(quarter);
  }
  p->user_uid = a->user_uid;
  p->start_time = a->start_time;
  p->failed = failed;
  p->failed_data = data;
  a->par = p.release();
  return KOVO_OK;
}

int kovo_write_disk_sync(struct kovo *_a) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_ANY, "kovo_write_disk_sync");
  return parallel_sync(a);
}

int kovo_write_disk_flush(struct kovo *_a) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_ANY, "kovo_write_disk_flush");
  return parallel_flush(a);
}

void kovo_write_disk_unfinished(int64_t *gathered, int64_t *in_flight) {
  *gathered = g_gathered.load();
  *in_flight = g_in_flight.load();
}
