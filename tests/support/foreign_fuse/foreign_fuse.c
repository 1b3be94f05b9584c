/*
 * A FUSE file system of another user for root tests: it passes a folder of
 * that user's through and claims that everything in it belongs to root (as
 * a user's bindfs with --force-user=root would). Run as root, it mounts the
 * way fusermount3 does for a user (the mount's user_id= and group_id= are
 * that user's, with allow_other, which a user gets where /etc/fuse.conf says
 * user_allow_other), then drops to that user and serves the mount as them:
 * every file made through it is theirs on the backing folder.
 *
 * usage: holven_foreign_fuse UID BACKING MOUNTPOINT [--detach-when-root-asks]
 *                           [--refuse-rename-flags] [--no-links] [--zero-blocks]
 * With UID 0 the mount is root's own. Runs in the foreground until it is
 * unmounted or killed.
 *
 * The last three make it a file system of fewer facilities, as people's
 * drives are: --refuse-rename-flags refuses a rename with flags (such as
 * RENAME_NOREPLACE) with EINVAL, as ntfs-3g, exfat-fuse and NFS do;
 * --no-links refuses hard links with EPERM, as exFAT and FAT through FUSE
 * do; --zero-blocks reports no allocated blocks for any file, as some FUSE
 * file systems do.
 *
 * With --detach-when-root-asks, once the backing folder holds a file named
 * ".detach-when-root-asks", the next request root makes detaches the mount
 * from every path (as `fusermount3 -u -z` on its own mount would) before it
 * is answered: it leaves /proc/self/mountinfo while the descriptor root
 * holds keeps being served. The file is removed then. Attributes are never
 * cached, so every look of root's reaches the daemon.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

static int backing = -1;
static int detach_when_root_asks = 0;
static const char *mountpoint = NULL;
static uid_t mount_user = 0;
static int refuse_rename_flags = 0;
static int no_links = 0;
static int zero_blocks = 0;

static const char detach_mark[] = ".detach-when-root-asks";

/* Detaches the mount when root asks and the backing folder says to. */
static void maybe_detach(void) {
  if (!detach_when_root_asks || fuse_get_context()->uid != 0) return;
  if (faccessat(backing, detach_mark, F_OK, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (seteuid(0) != 0) return;
  if (unlinkat(backing, detach_mark, 0) == 0) umount2(mountpoint, MNT_DETACH);
  if (seteuid(mount_user) != 0) abort();
}

/* The backing folder's name for a path of the mount. */
static const char *rel(const char *path) { return path[1] == '\0' ? "." : path + 1; }

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  maybe_detach();
  int r = fi != NULL ? fstat((int)fi->fh, st) : fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return -errno;
  st->st_uid = 0;
  st->st_gid = 0;
  if (zero_blocks) st->st_blocks = 0;
  return 0;
}

static int fs_readlink(const char *path, char *buf, size_t size) {
  ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return -errno;
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -errno;
  }
  for (struct dirent *e; (e = readdir(dir)) != NULL;) fill(buf, e->d_name, NULL, 0, 0);
  closedir(dir);
  return 0;
}

static int fs_mkdir(const char *path, mode_t mode) { return mkdirat(backing, rel(path), mode) == 0 ? 0 : -errno; }
static int fs_unlink(const char *path) { return unlinkat(backing, rel(path), 0) == 0 ? 0 : -errno; }
static int fs_rmdir(const char *path) { return unlinkat(backing, rel(path), AT_REMOVEDIR) == 0 ? 0 : -errno; }
static int fs_symlink(const char *to, const char *path) { return symlinkat(to, backing, rel(path)) == 0 ? 0 : -errno; }

static int fs_rename(const char *from, const char *to, unsigned int flags) {
  if (flags != 0 && refuse_rename_flags) return -EINVAL;
  return renameat2(backing, rel(from), backing, rel(to), flags) == 0 ? 0 : -errno;
}

static int fs_link(const char *from, const char *to) {
  if (no_links) return -EPERM;
  return linkat(backing, rel(from), backing, rel(to), 0) == 0 ? 0 : -errno;
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  int r = fi != NULL ? fchmod((int)fi->fh, mode) : fchmodat(backing, rel(path), mode, 0);
  return r == 0 ? 0 : -errno;
}

/* Owners are claimed, not kept: a change of owner changes nothing. */
static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
  (void)path;
  (void)uid;
  (void)gid;
  (void)fi;
  return 0;
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  if (fi != NULL) return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
  int fd = openat(backing, rel(path), O_WRONLY | O_NOFOLLOW);
  if (fd < 0) return -errno;
  int r = ftruncate(fd, size) == 0 ? 0 : -errno;
  close(fd);
  return r;
}

static int fs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
  int r = fi != NULL ? futimens((int)fi->fh, tv) : utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  int fd = openat(backing, rel(path), fi->flags | O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  int fd = openat(backing, rel(path), fi->flags | O_CREAT | O_NOFOLLOW, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pread((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)path;
  ssize_t n = pwrite((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int fs_statfs(const char *path, struct statvfs *st) {
  (void)path;
  return fstatvfs(backing, st) == 0 ? 0 : -errno;
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
  return r == 0 ? 0 : -errno;
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .release = fs_release,
    .fsync = fs_fsync,
    .readdir = fs_readdir,
    .create = fs_create,
    .utimens = fs_utimens,
};

int main(int argc, char **argv) {
  int ok = argc >= 4;
  for (int i = 4; ok && i < argc; ++i) {
    if (strcmp(argv[i], "--detach-when-root-asks") == 0) detach_when_root_asks = 1;
    else if (strcmp(argv[i], "--refuse-rename-flags") == 0) refuse_rename_flags = 1;
    else if (strcmp(argv[i], "--no-links") == 0) no_links = 1;
    else if (strcmp(argv[i], "--zero-blocks") == 0) zero_blocks = 1;
    else ok = 0;
  }
  if (!ok) {
    fprintf(stderr,
            "usage: %s UID BACKING MOUNTPOINT [--detach-when-root-asks] [--refuse-rename-flags] [--no-links] "
            "[--zero-blocks]\n",
            argv[0]);
    return 2;
  }
  const unsigned long user = strtoul(argv[1], NULL, 10);
  mountpoint = argv[3];
  mount_user = (uid_t)user;
  int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    perror("open /dev/fuse");
    return 1;
  }
  char options[256];
  snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=%lu,group_id=%lu,allow_other", device, user, user);
  if (mount("holven_foreign", argv[3], "fuse.holven_foreign", MS_NOSUID | MS_NODEV, options) != 0) {
    perror("mount");
    return 1;
  }
  /* A daemon that detaches its mount keeps root as its saved uid, for the
   * unmount fusermount3 would make for it; it serves as the user. */
  const uid_t saved = detach_when_root_asks ? 0 : (uid_t)user;
  if (user != 0 && (setgroups(0, NULL) != 0 || setresgid((gid_t)user, (gid_t)user, (gid_t)user) != 0 ||
                    setresuid((uid_t)user, (uid_t)user, saved) != 0)) {
    perror("drop to the mount's user");
    return 1;
  }
  backing = open(argv[2], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (backing < 0) {
    perror("open the backing folder");
    return 1;
  }
  /* The descriptor goes on to the session, as fusermount3 hands it over. */
  int flags = fcntl(device, F_GETFD);
  fcntl(device, F_SETFD, flags & ~FD_CLOEXEC);
  char served[32];
  snprintf(served, sizeof served, "/dev/fd/%d", device);
  char uncached[] = "attr_timeout=0,entry_timeout=0,negative_timeout=0";
  char *args[] = {argv[0], "-f", "-s", served, "-o", uncached, NULL};
  umask(0);
  return fuse_main(detach_when_root_asks ? 6 : 4, args, &ops, NULL);
}
