/*
 * Code another user plants for the application to load (a GTK module named
 * in their settings): when it is loaded, it appends the process's pid and
 * uid to the file $HOLVEN_PLANTED_MARK, so a test sees whether it ran.
 */
#define _GNU_SOURCE

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void planted_ran(void) {
  const char *mark = getenv("HOLVEN_PLANTED_MARK");
  if (mark == NULL) return;
  int fd = open(mark, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "pid %ld uid %ld\n", (long)getpid(), (long)geteuid());
  if (n > 0) (void)!write(fd, line, (size_t)n);
  close(fd);
}

/* GTK's module entry. */
void gtk_module_init(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
}
