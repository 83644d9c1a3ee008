/* The benchmark's plain peer: the same filter written as one C loop, with the
 * same system calls per line as morvmd5 plus the look before the open:
 *
 *   stat, open(O_RDONLY|O_NOCTTY|O_NONBLOCK), fstat, read ... , close,
 *   write of the line when its content is new or changed.
 *
 * It reads exactly the size fstat gave, through a 64 KiB buffer into
 * libcrypto's direct MD5 interface, so a file costs no extra read to see its
 * end. The table of last digests is POSIX tsearch (an ordered tree). No
 * error handling beyond a message: a file that cannot be read counts as
 * empty. Only for bench/run.sh, which builds it with cc -O2 ... -lcrypto.
 */
#define _GNU_SOURCE
/* MD5_Init/MD5_Update/MD5_Final are deprecated in OpenSSL 3 but need no
 * provider, which is why the tool uses them too. */
#define OPENSSL_SUPPRESS_DEPRECATED

#include <fcntl.h>
#include <openssl/md5.h>
#include <search.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct record {
  size_t len;
  unsigned char md5[MD5_DIGEST_LENGTH];
  char text[]; /* the line without its LF */
};

static int compare(const void *a, const void *b) {
  const struct record *x = a, *y = b;
  size_t n = x->len < y->len ? x->len : y->len;
  int c = memcmp(x->text, y->text, n);
  if (c != 0) return c;
  return (x->len > y->len) - (x->len < y->len);
}

static char buffer[64 * 1024];

/* The digest of the file named path; that of no bytes when it cannot be read. */
static void digest(const char *path, unsigned char out[MD5_DIGEST_LENGTH]) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    perror(path);
  } else {
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      perror(path);
    } else {
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t remaining = st.st_size;
        while (remaining > 0) {
          size_t want = remaining < (off_t)sizeof buffer ? (size_t)remaining : sizeof buffer;
          ssize_t got = read(fd, buffer, want);
          if (got <= 0) break;
          MD5_Update(&ctx, buffer, (size_t)got);
          remaining -= got;
        }
      }
      close(fd);
    }
  }
  MD5_Final(out, &ctx);
}

int main(void) {
  void *table = NULL;
  char *line = NULL;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&line, &capacity, stdin)) > 0) {
    size_t len = line[n - 1] == '\n' ? (size_t)n - 1 : (size_t)n;
    line[len] = '\0';

    struct record *e = malloc(sizeof *e + len + 1);
    if (e == NULL) return 1;
    e->len = len;
    memcpy(e->text, line, len + 1);
    digest(e->text, e->md5);

    struct record **found = tsearch(e, &table, compare);
    if (found == NULL) return 1;
    int pass = 1;
    if (*found != e) { /* seen before: passes only when changed */
      pass = memcmp((*found)->md5, e->md5, MD5_DIGEST_LENGTH) != 0;
      memcpy((*found)->md5, e->md5, MD5_DIGEST_LENGTH);
      free(e);
    }
    if (pass) {
      line[len] = '\n';
      if (write(STDOUT_FILENO, line, len + 1) != (ssize_t)(len + 1)) return 1;
    }
  }
  free(line);
  return 0;
}
