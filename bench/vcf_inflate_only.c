/* Inflate-only timer for bench_vcf.py: decodes every gzip member of a file and throws the output
 * away. Prints "<bytes> <seconds>".
 *
 *   vcf_inflate_only zlib FILE        zlib as korvex's line source used it: 32 KiB input reads,
 *                                     windowBits 15+16, 128 KiB output, inflateReset per member
 *   vcf_inflate_only igzip FILE       ISA-L's igzip streaming over the whole file in memory
 *   vcf_inflate_only libdeflate FILE  libdeflate on each BGZF block (the file must be BGZF)
 */
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static unsigned char out[256 * 1024];

static int run_zlib(int fd, unsigned long long* total) {
  static unsigned char in[32 * 1024];
  z_stream zs = {0};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return 1;
  int in_member = 0;
  for (;;) {
    if (zs.avail_in == 0) {
      ssize_t got = read(fd, in, sizeof in);
      if (got < 0) return 1;
      if (got == 0) break;
      zs.next_in = in;
      zs.avail_in = (uInt)got;
    }
    if (!in_member) {
      inflateReset(&zs);
      in_member = 1;
    }
    zs.next_out = out;
    zs.avail_out = 128 * 1024;
    int rc = inflate(&zs, Z_NO_FLUSH);
    *total += 128 * 1024 - zs.avail_out;
    if (rc == Z_STREAM_END) in_member = 0;
    else if (rc != Z_OK && rc != Z_BUF_ERROR) return 1;
  }
  inflateEnd(&zs);
  return in_member;
}

static int run_igzip(const unsigned char* f, size_t n, unsigned long long* total) {
  struct inflate_state* st = malloc(sizeof *st);
  isal_inflate_init(st);
  st->crc_flag = ISAL_GZIP;
  st->next_in = (unsigned char*)f;
  st->avail_in = (uint32_t)n;
  for (;;) {
    st->next_out = out;
    st->avail_out = sizeof out;
    if (isal_inflate(st) != ISAL_DECOMP_OK) return 1;
    *total += sizeof out - st->avail_out;
    if (st->block_state == ISAL_BLOCK_FINISH) {
      if (st->avail_in == 0) break;
      unsigned char* next = st->next_in;
      uint32_t left = st->avail_in;
      isal_inflate_reset(st);
      st->crc_flag = ISAL_GZIP;
      st->next_in = next;
      st->avail_in = left;
    } else if (st->avail_in == 0 && st->avail_out != 0) {
      return 1;
    }
  }
  free(st);
  return 0;
}

static int run_libdeflate(const unsigned char* f, size_t n, unsigned long long* total) {
  struct libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (size_t at = 0; at < n;) {
    if (n - at < 18 || f[at + 3] != 4) return 1;
    size_t size = (size_t)(f[at + 16] | f[at + 17] << 8) + 1, got_in, got_out;
    if (libdeflate_gzip_decompress_ex(d, f + at, size, out, sizeof out, &got_in, &got_out)) return 1;
    *total += got_out;
    at += size;
  }
  libdeflate_free_decompressor(d);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int fd = open(argv[2], O_RDONLY);
  if (fd < 0) return 1;
  struct stat st;
  fstat(fd, &st);
  unsigned char* whole = NULL;
  if (strcmp(argv[1], "zlib") != 0) {  /* the in-memory decoders get the file read beforehand */
    whole = malloc(st.st_size);
    if (pread(fd, whole, st.st_size, 0) != st.st_size) return 1;
  }
  unsigned long long total = 0;
  double t0 = now();
  int rc = strcmp(argv[1], "zlib") == 0    ? run_zlib(fd, &total)
           : strcmp(argv[1], "igzip") == 0 ? run_igzip(whole, st.st_size, &total)
                                            : run_libdeflate(whole, st.st_size, &total);
  double t1 = now();
  if (rc) return 1;
  printf("%llu %.6f\n", total, t1 - t0);
  return 0;
}
