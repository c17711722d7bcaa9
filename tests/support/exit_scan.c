/* Preloaded into a program under test: when the process ends (this library's destructor runs
 * last, after the program's own), every writable mapping of its memory (the heap, the main
 * stack, the stacks that ended threads leave for the next ones, every other private mapping) is
 * searched for the texts that VLK_EXIT_SCAN_TEXTS names (each in hex, commas between them), as a
 * core taken at that moment would hold them. Each copy found is told in the file
 * VLK_EXIT_SCAN_REPORT by a line "found INDEX ADDRESS MAPPING" (INDEX counts the texts from 0).
 * The text searched for is decoded into one buffer of this library, whose own copy is passed
 * over. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_TEXT 512

static unsigned char text[MAX_TEXT];

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Searches every writable mapping for text[0, size) and reports each copy. */
static void Search(FILE* report, int index, size_t size) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) {
    fprintf(report, "cannot read /proc/self/maps\n");
    return;
  }
  char line[1024];
  while (fgets(line, sizeof line, maps) != NULL) {
    unsigned long low = 0, high = 0;
    char perms[8] = "";
    char path[512] = "";
    if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %511[^\n]", &low, &high, perms, path) < 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    for (unsigned long at = low; at + size <= high; ++at) {
      const unsigned char* here = (const unsigned char*)at;
      if (here == text || *here != text[0] || memcmp(here, text, size) != 0) continue;
      fprintf(report, "found %d %lx %lx-%lx %s\n", index, at, low, high, path);
    }
  }
  fclose(maps);
}

__attribute__((destructor)) static void ScanAtExit(void) {
  const char* texts = getenv("VLK_EXIT_SCAN_TEXTS");
  const char* path = getenv("VLK_EXIT_SCAN_REPORT");
  if (texts == NULL || path == NULL) return;
  FILE* report = fopen(path, "a");
  if (report == NULL) return;
  for (int index = 0; *texts != '\0'; ++index) {
    size_t size = 0;
    while (texts[0] != '\0' && texts[0] != ',' && texts[1] != '\0' && size < MAX_TEXT) {
      const int high = HexValue(texts[0]);
      const int low = HexValue(texts[1]);
      if (high < 0 || low < 0) break;
      text[size++] = (unsigned char)(high * 16 + low);
      texts += 2;
    }
    while (*texts != '\0' && *texts != ',') ++texts;
    if (*texts == ',') ++texts;
    if (size > 0) Search(report, index, size);
    memset(text, 0, sizeof text);
  }
  fprintf(report, "scanned\n");
  fclose(report);
}
