/*
 * A FUSE file system for root tests that need a failing disk: it serves one
 * backing file, read-only, as "<mountpoint>/disk.img" (or another name). A read that touches a
 * bad range fails with EIO (the kernel then retries page by page, so a loop
 * device over the file reads the good sectors and fails the bad ones); each
 * read can be slowed by a fixed delay, so that a test can act mid-run.
 *
 * usage: holven_faulty_fuse BACKING MOUNTPOINT [--bad OFFSET:LENGTH]... [--delay-ms N] [--name NAME] [--uncached]
 *        [--writable [--fail-writes FROM:AFTER:FOR]]
 * With --uncached every read of the file comes to the daemon (direct I/O):
 * nothing a reader read before is served again from the page cache.
 * With --writable the file can be written too (a loop device over it is a
 * writable disk). --fail-writes makes writes that reach offset FROM or
 * beyond fail with EIO once AFTER bytes of such writes went through, until
 * FOR bytes have failed: a disk whose writes fail for a while, past its
 * first FROM bytes (where a file system keeps its journal and tables).
 * Runs in the foreground until unmounted or killed.
 */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MAX_BAD 64
static char kName[256] = "/disk.img";

static int backing_fd = -1;
static off_t backing_size = 0;
static uint64_t bad_offset[MAX_BAD], bad_length[MAX_BAD];
static int bad_count = 0;
static long delay_ms = 0;
static int uncached = 0;
static int writable = 0;
static uint64_t fail_from = 0, fail_after = 0, fail_for = 0;
static uint64_t written_past = 0, failed_past = 0;

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, kName) != 0) return -ENOENT;
  st->st_mode = S_IFREG | (writable ? 0644 : 0444);
  st->st_nlink = 1;
  st->st_size = backing_size;
  return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, kName + 1, NULL, 0, 0);
  return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  if (strcmp(path, kName) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY && !writable) return -EROFS;
  fi->direct_io = uncached;
  return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  if (delay_ms > 0) {
    struct timespec ts = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
  }
  uint64_t start = (uint64_t)off, end = start + size;
  for (int i = 0; i < bad_count; ++i) {
    if (start < bad_offset[i] + bad_length[i] && bad_offset[i] < end) return -EIO;
  }
  ssize_t n = pread(backing_fd, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  if (fail_for > 0 && (uint64_t)off + size > fail_from) {
    if (written_past >= fail_after && failed_past < fail_for) {
      failed_past += size;
      return -EIO;
    }
    written_past += size;
  }
  ssize_t n = pwrite(backing_fd, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  (void)fi;
  return (datasync ? fdatasync(backing_fd) : fsync(backing_fd)) == 0 ? 0 : -errno;
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 3600;
  cfg->entry_timeout = 3600;
  return NULL;
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .fsync = fs_fsync,
    .readdir = fs_readdir,
    .init = fs_init,
};

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT [--bad OFFSET:LENGTH]... [--delay-ms N] [--name NAME] [--uncached]\n",
            argv[0]);
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--writable") == 0) writable = 1;
  }
  backing_fd = open(argv[1], (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (backing_fd < 0) {
    perror(argv[1]);
    return 1;
  }
  struct stat st;
  if (fstat(backing_fd, &st) != 0) return 1;
  backing_size = st.st_size;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--bad") == 0 && i + 1 < argc && bad_count < MAX_BAD) {
      unsigned long long o = 0, l = 0;
      if (sscanf(argv[++i], "%llu:%llu", &o, &l) != 2) return 2;
      bad_offset[bad_count] = o;
      bad_length[bad_count] = l;
      ++bad_count;
    } else if (strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
      delay_ms = atol(argv[++i]);
    } else if (strcmp(argv[i], "--uncached") == 0) {
      uncached = 1;
    } else if (strcmp(argv[i], "--writable") == 0) {
      writable = 1;
    } else if (strcmp(argv[i], "--fail-writes") == 0 && i + 1 < argc) {
      unsigned long long f = 0, a = 0, n = 0;
      if (sscanf(argv[++i], "%llu:%llu:%llu", &f, &a, &n) != 3) return 2;
      fail_from = f;
      fail_after = a;
      fail_for = n;
    } else if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
      const char *name = argv[++i];
      if (strchr(name, '/') != NULL || strlen(name) + 2 > sizeof kName) return 2;
      snprintf(kName, sizeof kName, "/%s", name);
    } else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  char *fuse_argv[] = {argv[0], argv[2], "-f", "-s", "-o",
                       writable ? "allow_other,fsname=holven_faulty" : "ro,allow_other,fsname=holven_faulty", NULL};
  return fuse_main(6, fuse_argv, &ops, NULL);
}
