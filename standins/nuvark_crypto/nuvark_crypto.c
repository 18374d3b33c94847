/* Key-password library stand-in.
 *
 * GetChar(work_dir, buf, len) reads the key password kept in the file
 * "key_password" inside the directory work_dir and copies at most len bytes
 * of it into buf; a "\n" ending the file is not part of the password (it is
 * turned into NUL when it was copied). Returns 0 on success and non-zero on
 * a refusal: a NULL argument, len <= 0, a file that is a symbolic link or not
 * a regular file, a file that group or others may access in any way, or a
 * file that cannot be opened or read. buf is never written past len bytes
 * and is not NUL-terminated; on a refusal after a partial read the bytes
 * written so far are wiped.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define KEY_PASSWORD_FILE "key_password"

int GetChar(const char* work_dir, char* buf, int len);

static int open_password_file(const char* work_dir) {
  /* Opening the directory first and the file relative to it avoids building
   * a path, so work_dir with or without a trailing "/" works alike. */
  int dir_fd = open(work_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  /* O_NOFOLLOW: a symbolic link in the last component fails with ELOOP.
   * O_NONBLOCK: a FIFO planted under the name does not block the open. */
  int fd = openat(dir_fd, KEY_PASSWORD_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  close(dir_fd);
  return fd;
}

int GetChar(const char* work_dir, char* buf, int len) {
  if (work_dir == NULL || buf == NULL || len <= 0 || work_dir[0] == '\0') return 1;

  int fd = open_password_file(work_dir);
  if (fd < 0) return 2;

  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    close(fd);
    return 3;
  }

  size_t want = (size_t)len;
  size_t got = 0;
  int at_end = 0;
  while (!at_end) {
    char extra;
    /* Once buf is full, one more byte tells whether the file ended there. */
    ssize_t n = got < want ? read(fd, buf + got, want - got) : read(fd, &extra, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      memset(buf, 0, got);
      close(fd);
      return 4;
    }
    if (n == 0) at_end = 1;
    else if (got < want) got += (size_t)n;
    else break;
  }
  close(fd);

  /* The file's trailing "\n" is not part of the password. */
  if (at_end && got > 0 && buf[got - 1] == '\n') buf[got - 1] = '\0';
  return 0;
}
