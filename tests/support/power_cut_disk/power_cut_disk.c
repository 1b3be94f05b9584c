/*
 * A disk that keeps only what it was asked to keep, for power-cut rows. It
 * serves one backing file, read-write, as "<mountpoint>/disk.img". A write
 * stays in memory (in 4 KiB blocks over the backing file) until the file is
 * fsynced; a loop device over the file turns each flush request of the block
 * layer into such an fsync. The fsync writes every held block to the backing
 * file and syncs it: from then on those bytes survive a cut.
 *
 * "<mountpoint>/control": writing "cut" to it is the power cut. Every block
 * not yet fsynced is dropped, and from then on every write and fsync fails
 * with EIO, so nothing a file system still writes while it is taken down
 * reaches the backing file. Reading it tells "fsyncs N held M cut C".
 *
 * usage: holven_power_cut_disk BACKING MOUNTPOINT
 * Runs in the foreground (one thread) until unmounted or killed.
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
#include <unistd.h>

#define BLOCK 4096u

static const char kDisk[] = "/disk.img";
static const char kControl[] = "/control";

static int backing_fd = -1;
static uint64_t backing_size = 0;
static uint64_t block_count = 0;
static unsigned char **held = NULL; /* one entry a block: its bytes since the last fsync, or none */
static uint64_t held_count = 0;
static uint64_t fsyncs = 0;
static int cut = 0;

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, kDisk) == 0) {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = (off_t)backing_size;
    return 0;
  }
  if (strcmp(path, kControl) == 0) {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = 4096;
    return 0;
  }
  return -ENOENT;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, kDisk + 1, NULL, 0, 0);
  fill(buf, kControl + 1, NULL, 0, 0);
  return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  if (strcmp(path, kDisk) != 0 && strcmp(path, kControl) != 0) return -ENOENT;
  fi->direct_io = 1; /* every read and write comes here: no page cache of ours to outlive a cut */
  return 0;
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  (void)fi;
  (void)size;
  /* "echo cut > control" truncates first; the disk keeps its size. */
  return strcmp(path, kControl) == 0 || strcmp(path, kDisk) == 0 ? 0 : -ENOENT;
}

/* The bytes of block `b` as the disk holds them now. */
static int read_block(uint64_t b, unsigned char *out) {
  if (held[b] != NULL) {
    memcpy(out, held[b], BLOCK);
    return 0;
  }
  memset(out, 0, BLOCK);
  uint64_t at = b * BLOCK;
  uint64_t len = backing_size - at < BLOCK ? backing_size - at : BLOCK;
  ssize_t n = pread(backing_fd, out, len, (off_t)at);
  return n < 0 ? -errno : 0;
}

static int control_text(char *buf, size_t size, off_t off) {
  char text[128];
  int len = snprintf(text, sizeof text, "fsyncs %llu held %llu cut %d\n", (unsigned long long)fsyncs,
                     (unsigned long long)held_count, cut);
  if (off >= len) return 0;
  size_t n = (size_t)(len - off) < size ? (size_t)(len - off) : size;
  memcpy(buf, text + off, n);
  return (int)n;
}

static int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)fi;
  if (strcmp(path, kControl) == 0) return control_text(buf, size, off);
  if ((uint64_t)off >= backing_size) return 0;
  if ((uint64_t)off + size > backing_size) size = (size_t)(backing_size - (uint64_t)off);
  unsigned char block[BLOCK];
  size_t done = 0;
  while (done < size) {
    uint64_t at = (uint64_t)off + done;
    uint64_t b = at / BLOCK, in = at % BLOCK;
    size_t n = BLOCK - in < size - done ? BLOCK - in : size - done;
    int failed = read_block(b, block);
    if (failed) return failed;
    memcpy(buf + done, block + in, n);
    done += n;
  }
  return (int)done;
}

static void drop_held(void) {
  for (uint64_t b = 0; b < block_count; ++b) {
    free(held[b]);
    held[b] = NULL;
  }
  held_count = 0;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)fi;
  if (strcmp(path, kControl) == 0) {
    if (size >= 3 && memcmp(buf, "cut", 3) == 0) {
      drop_held();
      cut = 1;
    }
    return (int)size;
  }
  if (cut) return -EIO;
  if ((uint64_t)off + size > backing_size) return -ENOSPC;
  size_t done = 0;
  while (done < size) {
    uint64_t at = (uint64_t)off + done;
    uint64_t b = at / BLOCK, in = at % BLOCK;
    size_t n = BLOCK - in < size - done ? BLOCK - in : size - done;
    if (held[b] == NULL) {
      unsigned char *block = malloc(BLOCK);
      if (block == NULL) return -ENOMEM;
      int failed = read_block(b, block);
      if (failed) {
        free(block);
        return failed;
      }
      held[b] = block;
      ++held_count;
    }
    memcpy(held[b] + in, buf + done, n);
    done += n;
  }
  return (int)done;
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)datasync;
  (void)fi;
  if (strcmp(path, kControl) == 0) return 0;
  if (cut) return -EIO;
  for (uint64_t b = 0; b < block_count; ++b) {
    if (held[b] == NULL) continue;
    uint64_t at = b * BLOCK;
    uint64_t len = backing_size - at < BLOCK ? backing_size - at : BLOCK;
    if (pwrite(backing_fd, held[b], len, (off_t)at) != (ssize_t)len) return -EIO;
  }
  if (fdatasync(backing_fd) != 0) return -errno;
  drop_held();
  ++fsyncs;
  return 0;
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  cfg->kernel_cache = 0;
  cfg->direct_io = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  return NULL;
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .truncate = fs_truncate,
    .fsync = fs_fsync,
    .readdir = fs_readdir,
    .init = fs_init,
};

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s BACKING MOUNTPOINT\n", argv[0]);
    return 2;
  }
  backing_fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (backing_fd < 0) {
    perror(argv[1]);
    return 1;
  }
  struct stat st;
  if (fstat(backing_fd, &st) != 0) return 1;
  backing_size = (uint64_t)st.st_size;
  block_count = (backing_size + BLOCK - 1) / BLOCK;
  held = calloc(block_count ? block_count : 1, sizeof *held);
  if (held == NULL) return 1;
  char *fuse_argv[] = {argv[0], argv[2], "-f", "-s", "-o", "allow_other,fsname=holven_power_cut", NULL};
  return fuse_main(6, fuse_argv, &ops, NULL);
}
