/* Test stand-in program: writes "[arg]" for each argument to the file named by ARGDUMP_OUT, its
 * user and group IDs to ARGDUMP_IDS, then waits for a signal when ARGDUMP_WAIT is set. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* out = getenv("ARGDUMP_OUT");
  if (out != NULL) {
    FILE* f = fopen(out, "w");
    if (f == NULL) return 2;
    for (int i = 1; i < argc; ++i) fprintf(f, "[%s]", argv[i]);
    fclose(f);
  }
  const char* ids = getenv("ARGDUMP_IDS");
  if (ids != NULL) {
    FILE* f = fopen(ids, "w");
    if (f == NULL) return 2;
    gid_t groups[64];
    int n = getgroups(64, groups);
    fprintf(f, "%u %u %d", (unsigned)getuid(), (unsigned)getgid(), n);
    fclose(f);
  }
  if (getenv("ARGDUMP_WAIT") != NULL) pause();
  return argc > 1 && argv[1][0] == 'x' ? atoi(argv[1] + 1) : 0;
}
