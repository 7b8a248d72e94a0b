// One segment of a deflate stream that is compressed on its own, so that the segments of a long
// stream can be compressed on several threads and their bytes concatenated.
//
// A segment is compressed with libdeflate at level 6 (about twice zlib's speed at that level, and
// a smaller output on genotype text). libdeflate writes a complete stream: its last block carries
// the final-block flag. To continue the stream after it, the flag is cleared and the segment is
// ended by an empty stored block (00 00 FF FF after the byte boundary), the marker of a deflate
// sync flush; the segment then ends on a byte boundary and the next one starts there. Finding the
// last block takes a walk over the segment's blocks (deflate_block_walk), a small fraction of the
// compression time. A stream is ended by kFinalEmptyBlock after its last segment. Segments do not
// share a dictionary, which costs a little compression across their boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvex {

// A compressed segment: deflate blocks (none of them final) ending with a sync-flush marker, and
// the CRC-32 and length of the uncompressed bytes.
struct DeflateSegment {
  std::vector<unsigned char> bytes;
  std::uint32_t crc = 0;
  std::size_t length = 0;
};

// Compresses [data, data + length) (length > 0) as a segment. Thread-safe.
void compress_segment(const char* data, std::size_t length, DeflateSegment& out);

// A final empty block with fixed codes (final flag, type 01, end-of-block code): the end of a
// stream whose previous block ended on a byte boundary.
inline constexpr unsigned char kFinalEmptyBlock[2] = {0x03, 0x00};

// Where the blocks of a raw deflate stream lie: the bit offset of the header of its final block
// and the bit offset just past that block's end-of-block code.
struct DeflateWalk {
  std::uint64_t final_block_bit = 0;
  std::uint64_t end_bit = 0;
};

// Walks the blocks of the raw deflate stream in [data, data + length) up to the first final block
// without producing its output. False when the stream is malformed or ends before a final block.
bool deflate_block_walk(const unsigned char* data, std::size_t length, DeflateWalk& walk);

}  // namespace korvex
