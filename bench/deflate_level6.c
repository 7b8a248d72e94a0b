/* Level-6 compression timer for bench_deflate.py: compresses a file in 1 MiB segments, as korvex's
 * .vcf.gz writer cuts its text, each segment on its own with libdeflate at level 6, and takes its
 * CRC-32. Prints "<libdeflate version> <input bytes> <compressed bytes> <best CPU seconds>" of
 * --repeats passes (the fastest). Built once against the system's libdeflate and once against the
 * sources in third_party/libdeflate.
 *
 *   deflate_level6 FILE REPEATS
 */
#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double cpu_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  fseek(f, 0, SEEK_END);
  const long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* data = malloc((size_t)n);
  if (!data || fread(data, 1, (size_t)n, f) != (size_t)n) return 1;
  fclose(f);
  const size_t segment = (size_t)1 << 20;
  struct libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  const size_t bound = libdeflate_deflate_compress_bound(c, segment);
  unsigned char* out = malloc(bound);
  double best = 1e30;
  size_t total = 0;
  unsigned crc = 0;
  for (int r = 0; r < atoi(argv[2]); ++r) {
    const double t = cpu_now();
    total = 0;
    crc = 0;
    for (long at = 0; at < n; at += (long)segment) {
      const size_t len = (size_t)(n - at) < segment ? (size_t)(n - at) : segment;
      total += libdeflate_deflate_compress(c, data + at, len, out, bound);
      crc = libdeflate_crc32(crc, data + at, len);
    }
    const double took = cpu_now() - t;
    if (took < best) best = took;
  }
  printf("%s %ld %zu %.4f %08x\n", LIBDEFLATE_VERSION_STRING, n, total, best, crc);
  return 0;
}
