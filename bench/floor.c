/* The floor of an import: every source file read once and the base's bytes
 * written once, with nothing in between.
 *
 *     floor LIST OUT BYTES [sync]
 *
 * LIST holds the source paths, separated by NUL bytes. Each is opened, read in
 * 1 MiB reads until a read comes back short (a regular file's end), and
 * closed. Then OUT is made anew (an old one removed) and BYTES bytes are
 * written into it in 1 MiB writes, and it is closed. No importer can do less:
 * it reads the same sources and writes at least the same bytes. With "sync"
 * OUT is made durable (fdatasync) before it is closed: the floor of an
 * importer that must make its bases durable before it removes its sources.
 *
 * A measuring tool outside the programs: it calls the system directly, so
 * that nothing of the project's own layers is in the floor. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { CHUNK = 1 << 20 };

static void die(const char *what, const char *path) {
    fprintf(stderr, "floor: %s %s\n", what, path);
    exit(1);
}

int main(int argc, char **argv) {
    if (argc != 4 && !(argc == 5 && strcmp(argv[4], "sync") == 0)) {
        fprintf(stderr, "usage: floor LIST OUT BYTES [sync]\n");
        return 2;
    }
    static char buf[CHUNK];
    /* The list is read whole before the clock of the run means anything:
     * it is one small file. */
    int lf = open(argv[1], O_RDONLY);
    if (lf < 0) die("cannot open", argv[1]);
    struct stat st;
    if (fstat(lf, &st) != 0) die("cannot measure", argv[1]);
    char *list = malloc((size_t)st.st_size + 1);
    if (!list) die("no memory for", argv[1]);
    size_t have = 0;
    while (have < (size_t)st.st_size) {
        ssize_t r = read(lf, list + have, (size_t)st.st_size - have);
        if (r <= 0) die("cannot read", argv[1]);
        have += (size_t)r;
    }
    list[have] = '\0';
    close(lf);

    for (size_t at = 0; at < have;) {
        const char *path = list + at;
        at += strlen(path) + 1;
        if (!*path) continue;
        int fd = open(path, O_RDONLY);
        if (fd < 0) die("cannot open", path);
        for (;;) {
            ssize_t r = read(fd, buf, CHUNK);
            if (r < 0) die("cannot read", path);
            if (r < CHUNK) break;
        }
        close(fd);
    }

    long long left = atoll(argv[3]);
    /* A new file, as the importers' bases are: emptying an old one would
     * make the file system write it out at its close. */
    unlink(argv[2]);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0) die("cannot create", argv[2]);
    memset(buf, 'v', sizeof buf);
    while (left > 0) {
        size_t n = left < CHUNK ? (size_t)left : CHUNK;
        ssize_t w = write(out, buf, n);
        if (w <= 0) die("cannot write", argv[2]);
        left -= w;
    }
    if (argc == 5 && fdatasync(out) != 0) die("cannot sync", argv[2]);
    if (close(out) != 0) die("cannot close", argv[2]);
    free(list);
    return 0;
}
