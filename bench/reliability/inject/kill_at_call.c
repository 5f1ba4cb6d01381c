/* Preloaded into the panel by bench/reliability/crash_injection.py: counts the
 * calls that change files beneath one folder and kills the process with
 * SIGKILL right before call N, so a trial can stop the panel between any two
 * of its writes.
 *
 *   DRAVIK_INJECT_ROOT        the folder whose files are watched (the data folder)
 *   DRAVIK_INJECT_ROOT2       optional: more folders watched the same way,
 *                             separated by ":" (the executable's own folder,
 *                             which the self-update replaces it in)
 *   DRAVIK_INJECT_AT          N; unset or 0 only counts (a dry run)
 *   DRAVIK_INJECT_COUNT_FILE  where the count so far is kept, rewritten after
 *                             every counted call so any ending leaves it right
 *   DRAVIK_INJECT_LOG         optional: each counted call, one line, for
 *                             telling which write a kill landed on
 *
 * Every wrapper reaches the real function through dlsym(RTLD_NEXT). Under
 * the sanitizers' runtime (preloaded ahead of this library) their
 * interceptors reach these wrappers the same way. The wrappers use only
 * system calls and stack buffers (no malloc, no stdio), so they are safe in
 * any thread and never call themselves. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Each watched folder as given and with its links resolved. */
#define MAX_ROOTS 8
static char root_paths[MAX_ROOTS * 2][PATH_MAX];
static size_t root_lens[MAX_ROOTS * 2];
static int root_count;
static long kill_at;
static int count_fd = -1;
static int log_fd = -1;
static atomic_long calls;
static atomic_flag count_lock = ATOMIC_FLAG_INIT;
static atomic_int ready;

static size_t text_length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

static void copy_root(const char* from, char* to, size_t* length) {
  size_t n = text_length(from);
  if (n == 0 || n >= PATH_MAX) return;
  memcpy(to, from, n + 1);
  while (n > 1 && to[n - 1] == '/') to[--n] = '\0';
  *length = n;
}

static void add_root(const char* root) {
  if (root_count + 2 > MAX_ROOTS * 2) return;
  copy_root(root, root_paths[root_count], &root_lens[root_count]);
  ++root_count;
  char resolved[PATH_MAX];
  if (realpath(root, resolved) != NULL) copy_root(resolved, root_paths[root_count], &root_lens[root_count]);
  ++root_count;
}

/* "a:b:c", each folder added in turn (an empty part is skipped). */
static void add_root_list(const char* list) {
  char one[PATH_MAX];
  while (*list != '\0') {
    size_t n = 0;
    while (list[n] != '\0' && list[n] != ':') ++n;
    if (n > 0 && n < PATH_MAX) {
      memcpy(one, list, n);
      one[n] = '\0';
      add_root(one);
    }
    list += n;
    if (*list == ':') ++list;
  }
}

__attribute__((constructor)) static void inject_init(void) {
  const char* root = getenv("DRAVIK_INJECT_ROOT");
  if (root != NULL) add_root(root);
  const char* more = getenv("DRAVIK_INJECT_ROOT2");
  if (more != NULL) add_root_list(more);
  const char* at = getenv("DRAVIK_INJECT_AT");
  if (at != NULL) kill_at = strtol(at, NULL, 10);
  const char* count_file = getenv("DRAVIK_INJECT_COUNT_FILE");
  if (count_file != NULL && count_file[0] != '\0')
    count_fd = (int)syscall(SYS_openat, AT_FDCWD, count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const char* log_file = getenv("DRAVIK_INJECT_LOG");
  if (log_file != NULL && log_file[0] != '\0')
    log_fd = (int)syscall(SYS_openat, AT_FDCWD, log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  /* Only this process: the game servers it starts, and an executable it
   * execs in its place, run without the library. Its own settings are read,
   * and the environment is still one thread's at this point. */
  unsetenv("LD_PRELOAD");
  unsetenv("DRAVIK_INJECT_ROOT");
  unsetenv("DRAVIK_INJECT_ROOT2");
  unsetenv("DRAVIK_INJECT_AT");
  unsetenv("DRAVIK_INJECT_COUNT_FILE");
  unsetenv("DRAVIK_INJECT_LOG");
  atomic_store(&ready, 1);
}

static int under(const char* path, const char* prefix, size_t length) {
  if (length == 0 || strncmp(path, prefix, length) != 0) return 0;
  return path[length] == '\0' || path[length] == '/';
}

static int under_root(const char* path) {
  for (int i = 0; i < root_count; ++i)
    if (under(path, root_paths[i], root_lens[i])) return 1;
  return 0;
}

static size_t format_number(long value, char* out) {
  char digits[24];
  int d = 0;
  unsigned long v = value < 0 ? 0 : (unsigned long)value;
  do {
    digits[d++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t n = 0;
  while (d > 0) out[n++] = digits[--d];
  return n;
}

/* "/proc/self/fd/<fd>", the name the kernel resolves to the descriptor's file. */
static void fd_link(int fd, char out[64]) {
  static const char prefix[] = "/proc/self/fd/";
  memcpy(out, prefix, sizeof prefix - 1);
  size_t n = sizeof prefix - 1 + format_number(fd, out + sizeof prefix - 1);
  out[n] = '\0';
}

/* The absolute name of `path` taken relative to `dirfd`, in `out`. */
static int absolute_name(int dirfd, const char* path, char* out, size_t size) {
  if (path == NULL) return 0;
  size_t path_length = text_length(path);
  if (path[0] == '/') {
    if (path_length >= size) return 0;
    memcpy(out, path, path_length + 1);
    return 1;
  }
  ssize_t n;
  if (dirfd == AT_FDCWD) {
    n = syscall(SYS_getcwd, out, size);
    if (n <= 0) return 0;
    n = (ssize_t)text_length(out);
  } else {
    char link[64];
    fd_link(dirfd, link);
    n = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
    if (n <= 0) return 0;
    out[n] = '\0';
  }
  if ((size_t)n + 1 + path_length >= size) return 0;
  out[n] = '/';
  memcpy(out + n + 1, path, path_length + 1);
  return 1;
}

static int watched_path(int dirfd, const char* path) {
  char name[PATH_MAX * 2];
  return absolute_name(dirfd, path, name, sizeof name) && under_root(name);
}

/* A descriptor naming a file beneath the root (a socket or pipe reads back
 * as "socket:[...]", never beneath it). */
static int watched_fd(int fd) {
  if (fd < 0) return 0;
  char link[64];
  fd_link(fd, link);
  char name[PATH_MAX];
  ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, link, name, sizeof name - 1);
  if (n <= 0) return 0;
  name[n] = '\0';
  return under_root(name);
}

static void write_count(void) {
  if (count_fd < 0) return;
  while (atomic_flag_test_and_set_explicit(&count_lock, memory_order_acquire)) {
  }
  /* Read under the lock, so the file only ever grows. */
  char text[32];
  size_t n = format_number(atomic_load(&calls), text);
  text[n++] = '\n';
  syscall(SYS_pwrite64, count_fd, text, n, (off_t)0);
  atomic_flag_clear_explicit(&count_lock, memory_order_release);
}

static void log_call(long number, const char* what) {
  if (log_fd < 0) return;
  char line[128];
  size_t n = format_number(number, line);
  line[n++] = ' ';
  size_t w = text_length(what);
  if (w > 100) w = 100;
  memcpy(line + n, what, w);
  n += w;
  line[n++] = '\n';
  syscall(SYS_write, log_fd, line, n);
}

/* One call that changes a watched file: counted, and the process killed in
 * its place when it is call N. */
static void changing_call(const char* what) {
  long number = atomic_fetch_add(&calls, 1) + 1;
  log_call(number, what);
  if (kill_at > 0 && number == kill_at) {
    syscall(SYS_kill, (pid_t)syscall(SYS_getpid), SIGKILL);
    for (;;) pause();
  }
  write_count();
}

/* The next definition of `name` (libc's), looked up once; threads racing on
 * the first call store the same pointer. */
#define REAL(name)                                                          \
  static __typeof__(&name) _Atomic real_##name;                             \
  if (real_##name == NULL) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

#define ON_FD(fd, what)                                   \
  do {                                                    \
    if (atomic_load(&ready) && watched_fd(fd)) changing_call(what); \
  } while (0)

#define ON_PATH(dirfd, path, what)                                 \
  do {                                                             \
    if (atomic_load(&ready) && watched_path(dirfd, path)) changing_call(what); \
  } while (0)

ssize_t write(int fd, const void* buffer, size_t size) {
  REAL(write);
  ON_FD(fd, "write");
  return real_write(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  REAL(pwrite);
  ON_FD(fd, "pwrite");
  return real_pwrite(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  REAL(pwrite64);
  ON_FD(fd, "pwrite64");
  return real_pwrite64(fd, buffer, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  REAL(writev);
  ON_FD(fd, "writev");
  return real_writev(fd, parts, count);
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  REAL(pwritev);
  ON_FD(fd, "pwritev");
  return real_pwritev(fd, parts, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* parts, int count, off64_t offset) {
  REAL(pwritev64);
  ON_FD(fd, "pwritev64");
  return real_pwritev64(fd, parts, count, offset);
}

ssize_t pwritev2(int fd, const struct iovec* parts, int count, off_t offset, int flags) {
  REAL(pwritev2);
  ON_FD(fd, "pwritev2");
  return real_pwritev2(fd, parts, count, offset, flags);
}

ssize_t pwritev64v2(int fd, const struct iovec* parts, int count, off64_t offset, int flags) {
  REAL(pwritev64v2);
  ON_FD(fd, "pwritev64v2");
  return real_pwritev64v2(fd, parts, count, offset, flags);
}

int fsync(int fd) {
  REAL(fsync);
  ON_FD(fd, "fsync");
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  ON_FD(fd, "fdatasync");
  return real_fdatasync(fd);
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  ON_FD(fd, "ftruncate");
  return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  REAL(ftruncate64);
  ON_FD(fd, "ftruncate64");
  return real_ftruncate64(fd, length);
}

int truncate(const char* path, off_t length) {
  REAL(truncate);
  ON_PATH(AT_FDCWD, path, "truncate");
  return real_truncate(path, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  REAL(fallocate);
  ON_FD(fd, "fallocate");
  return real_fallocate(fd, mode, offset, length);
}

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t size, unsigned flags) {
  REAL(copy_file_range);
  ON_FD(out, "copy_file_range");
  return real_copy_file_range(in, in_offset, out, out_offset, size, flags);
}

ssize_t sendfile(int out, int in, off_t* offset, size_t size) {
  REAL(sendfile);
  ON_FD(out, "sendfile");
  return real_sendfile(out, in, offset, size);
}

ssize_t sendfile64(int out, int in, off64_t* offset, size_t size) {
  REAL(sendfile64);
  ON_FD(out, "sendfile64");
  return real_sendfile64(out, in, offset, size);
}

/* A rename or link counts when either name is watched. */
int rename(const char* from, const char* to) {
  REAL(rename);
  if (atomic_load(&ready) && (watched_path(AT_FDCWD, from) || watched_path(AT_FDCWD, to))) changing_call("rename");
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat);
  if (atomic_load(&ready) && (watched_path(from_dir, from) || watched_path(to_dir, to))) changing_call("renameat");
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  REAL(renameat2);
  if (atomic_load(&ready) && (watched_path(from_dir, from) || watched_path(to_dir, to))) changing_call("renameat2");
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  REAL(link);
  ON_PATH(AT_FDCWD, to, "link");
  return real_link(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  REAL(linkat);
  ON_PATH(to_dir, to, "linkat");
  return real_linkat(from_dir, from, to_dir, to, flags);
}

int symlink(const char* target, const char* path) {
  REAL(symlink);
  ON_PATH(AT_FDCWD, path, "symlink");
  return real_symlink(target, path);
}

int symlinkat(const char* target, int dir, const char* path) {
  REAL(symlinkat);
  ON_PATH(dir, path, "symlinkat");
  return real_symlinkat(target, dir, path);
}

int unlink(const char* path) {
  REAL(unlink);
  ON_PATH(AT_FDCWD, path, "unlink");
  return real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  ON_PATH(dir, path, "unlinkat");
  return real_unlinkat(dir, path, flags);
}

int rmdir(const char* path) {
  REAL(rmdir);
  ON_PATH(AT_FDCWD, path, "rmdir");
  return real_rmdir(path);
}

int remove(const char* path) {
  REAL(remove);
  ON_PATH(AT_FDCWD, path, "remove");
  return real_remove(path);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  ON_PATH(AT_FDCWD, path, "mkdir");
  return real_mkdir(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  REAL(mkdirat);
  ON_PATH(dir, path, "mkdirat");
  return real_mkdirat(dir, path, mode);
}

/* Downloads are written through stdio, whose own writes stay inside libc:
 * its calls are counted instead (the bytes reach the file at a flush, at the
 * latest at fclose). */
size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  REAL(fwrite);
  ON_FD(fileno(stream), "fwrite");
  return real_fwrite(buffer, size, count, stream);
}

int fflush(FILE* stream) {
  REAL(fflush);
  if (stream != NULL) ON_FD(fileno(stream), "fflush");
  return real_fflush(stream);
}

int fclose(FILE* stream) {
  REAL(fclose);
  ON_FD(fileno(stream), "fclose");
  return real_fclose(stream);
}
