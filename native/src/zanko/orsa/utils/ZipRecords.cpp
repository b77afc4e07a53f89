/*
 * Reads zip end records, central directory records and entry data straight from a descriptor with
 * pread, so minizip's file position is never moved. LocateZipDirectory finds the end record as
 * minizip would and yields a ZipDirectory whose shift maps archive offsets to file offsets.
 * ReadZipRecord then reads one directory record at shift + record and replaces each field standing
 * at 0xFFFFFFFF with its zip64 value. ZipEntryReader takes that ZipEntryData, checks the local
 * header against it once on construction, then copies or inflates the data up to the declared
 * sizes, keeping a CRC that Close compares.
 */
#include "zanko/orsa/utils/ZipRecords.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace zanko {
namespace orsa {
namespace utils {

namespace {

const std::uint32_t kWide32 = 0xffffffffu;  // "see the zip64 extra field"
const std::uint16_t kZip64ExtraId = 0x0001;
// Fixed-length parts of the local header, central directory record, end record, zip64 locator and
// zip64 end record; names and extra fields follow them.
const std::size_t kLocalHeaderSize = 30;
const std::size_t kRecordSize = 46;
const std::size_t kEndSize = 22;
const std::size_t kLocatorSize = 20;
const std::size_t kZip64EndSize = 56;
const std::uint64_t kEndSearchSpan = 0xffff;  // minizip looks no further back
const std::size_t kInputSize = 16384;         // as minizip reads

// Little-endian: bytes 0x34, 0x12 give 0x1234; Get32 and Get64 join two such halves, low half
// first.
std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Get32(const unsigned char* p) {
  return Get16(p) | static_cast<std::uint32_t>(Get16(p + 2)) << 16;
}
std::uint64_t Get64(const unsigned char* p) {
  return Get32(p) | static_cast<std::uint64_t>(Get32(p + 4)) << 32;
}

// Every record kind starts with "PK" and two distinguishing bytes: 5,6 end record, 6,7 zip64
// locator, 6,6 zip64 end, 1,2 directory record, 3,4 local header.
bool HasSignature(const unsigned char* p, unsigned char third, unsigned char fourth) {
  return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// All `size` bytes at `at`, or false.
bool ReadAt(int fd, std::uint64_t at, void* buffer, std::size_t size) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // pread takes an off_t; an offset beyond its range fails rather than wrapping negative.
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return false;
    }
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A zero return means the file ended early, which fails like an error; short reads just loop
    // for the rest.
    if (got <= 0) {
      return false;
    }
    out += got;
    at += static_cast<std::uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Where minizip finds a signature: the last one in `tail` (the file's last
// bytes, from `tail_at`), never at the file's first byte. 0: none.
std::uint64_t FindFromEnd(const std::vector<unsigned char>& tail, std::uint64_t tail_at,
                          unsigned char third, unsigned char fourth) {
  // A match at the file's first byte returns 0, which callers read as none.
  if (tail.size() <= 4) {
    return 0;
  }
  // Starts at the last index where four bytes fit: for a 10-byte tail, i first becomes 6 (bytes
  // 6..9), so the first match is the last in the file.
  for (std::size_t i = tail.size() - 3; i-- > 0;) {
    if (HasSignature(&tail[i], third, fourth)) {
      return tail_at + i;
    }
  }
  return 0;
}

// The zip64 end record that the locator in `tail` leads to, as minizip
// accepts it; 0: none, and minizip falls back to the plain end record.
std::uint64_t FindZip64End(int fd, const std::vector<unsigned char>& tail, std::uint64_t tail_at) {
  const std::uint64_t locator = FindFromEnd(tail, tail_at, 6, 7);
  unsigned char bytes[kLocatorSize];
  // The zip64 end record must be on disk 0 of exactly one disk.
  if (locator == 0 || !ReadAt(fd, locator, bytes, sizeof(bytes)) || Get32(bytes + 4) != 0 ||
      Get32(bytes + 16) != 1) {
    return 0;
  }
  // minizip takes the record's offset as a position in the file, prepended
  // data or not.
  const std::uint64_t end = Get64(bytes + 8);
  unsigned char signature[4];
  if (!ReadAt(fd, end, signature, sizeof(signature)) || !HasSignature(signature, 6, 6)) {
    return 0;
  }
  return end;
}

// The fields that a zip64 extra field holds for those of a header that
// stand at 0xFFFFFFFF, in their order. 1: found and filled; 0: the extra
// field holds no zip64 field; -1: it is damaged or too short for them.
int ReadZip64Fields(const unsigned char* extra, std::size_t length,
                    std::uint64_t* const* fields, std::size_t count) {
  // Each block is a 2-byte id, a 2-byte size, then that many data bytes.
  std::size_t at = 0;
  while (at + 4 <= length) {
    const std::uint16_t id = Get16(extra + at);
    const std::size_t size = Get16(extra + at + 2);
    // A block running past the extra field makes the whole field damaged.
    if (at + 4 + size > length) {
      return -1;
    }
    if (id == kZip64ExtraId) {
      // One 8-byte value per wide field, in order from the block's start: two wide fields need a
      // block of at least 16 bytes.
      if (size < 8 * count) {
        return -1;
      }
      for (std::size_t i = 0; i < count; ++i) {
        *fields[i] = Get64(extra + at + 4 + 8 * i);
      }
      return 1;
    }
    at += 4 + size;
  }
  return 0;
}

}  // namespace

bool LocateZipDirectory(int fd, ZipDirectory& directory) {
  struct stat info;
  // A file that cannot be stat'ed, or is empty, has no end record.
  if (::fstat(fd, &info) != 0 || info.st_size <= 0) {
    return false;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // Only the last 65535 bytes are searched: for a 100000-byte file the tail starts at 34465.
  const std::uint64_t span = std::min(size, kEndSearchSpan);
  std::vector<unsigned char> tail(static_cast<std::size_t>(span));
  if (!ReadAt(fd, size - span, tail.data(), tail.size())) {
    return false;
  }
  // The zip64 end record takes precedence over the plain one, as in minizip.
  std::uint64_t end = FindZip64End(fd, tail, size - span);
  ZipDirectory found;
  if (end != 0) {
    unsigned char bytes[kZip64EndSize];
    // Both disk numbers must be 0 and the entries on this disk must equal the total, i.e. a
    // single-disk archive.
    if (!ReadAt(fd, end, bytes, sizeof(bytes)) || Get32(bytes + 16) != 0 ||
        Get32(bytes + 20) != 0 || Get64(bytes + 24) != Get64(bytes + 32)) {
      return false;
    }
    found.entries = Get64(bytes + 32);
    found.size = Get64(bytes + 40);
    found.offset = Get64(bytes + 48);
  } else {
    end = FindFromEnd(tail, size - span, 5, 6);
    unsigned char bytes[kEndSize];
    if (end == 0 || !ReadAt(fd, end, bytes, sizeof(bytes)) || Get16(bytes + 4) != 0 ||
        Get16(bytes + 6) != 0 || Get16(bytes + 8) != Get16(bytes + 10)) {
      return false;
    }
    found.entries = Get16(bytes + 10);
    found.size = Get32(bytes + 12);
    found.offset = Get32(bytes + 16);
  }
  // The directory must end at or before the end record; written as two comparisons so offset +
  // size cannot overflow.
  if (found.offset > end || found.size > end - found.offset) {
    return false;
  }
  // The gap between where the directory should end and where the end record lies: offset 1000,
  // size 200, end found at 1500 gives shift 300, the bytes prepended.
  found.shift = end - (found.offset + found.size);
  directory = found;
  return true;
}

bool EndsZipDirectory(const ZipDirectory& directory, std::uint64_t record,
                      std::uint64_t name_length, std::uint64_t extra_length,
                      std::uint64_t comment_length) {
  // Archive-relative; the comment length is counted although ReadZipRecord never reads the
  // comment.
  return record + kRecordSize + name_length + extra_length + comment_length ==
         directory.offset + directory.size;
}

ZipRecordResult ReadZipRecord(int fd, const ZipDirectory& directory, std::uint64_t record,
                              std::uint16_t name_length, std::uint16_t extra_length,
                              ZipEntryData& data) {
  std::vector<unsigned char> bytes(kRecordSize + name_length + extra_length);
  // Lengths differing from the caller's (minizip's reading of the record) mean the two disagree on
  // the record, so it is unreadable.
  if (record > std::numeric_limits<std::uint64_t>::max() - directory.shift ||
      !ReadAt(fd, directory.shift + record, bytes.data(), bytes.size()) ||
      !HasSignature(bytes.data(), 1, 2) || Get16(&bytes[28]) != name_length ||
      Get16(&bytes[30]) != extra_length) {
    return ZipRecordResult::kUnreadable;
  }
  data.flag = Get16(&bytes[8]);
  data.method = Get16(&bytes[10]);
  data.crc = Get32(&bytes[16]);
  data.compressed_size = Get32(&bytes[20]);
  data.uncompressed_size = Get32(&bytes[24]);
  data.name_length = name_length;
  data.local_header = Get32(&bytes[42]);
  std::uint64_t* fields[3];
  std::size_t count = 0;
  // The zip64 block lists uncompressed size, compressed size, then header offset, skipping fields
  // not at 0xFFFFFFFF: if only the offset is wide, the block's first 8 bytes are the offset.
  for (std::uint64_t* field : {&data.uncompressed_size, &data.compressed_size, &data.local_header}) {
    if (*field == kWide32) {
      fields[count++] = field;
    }
  }
  if (count == 0) {
    return ZipRecordResult::kPlain;
  }
  // A missing zip64 block counts as damaged, like a short or overrunning one.
  if (ReadZip64Fields(&bytes[kRecordSize + name_length], extra_length, fields, count) != 1) {
    return ZipRecordResult::kDamaged;
  }
  return ZipRecordResult::kZip64;
}

ZipEntryReader::ZipEntryReader(int fd, const ZipDirectory& directory, const ZipEntryData& data)
    : data_(data), fd_(fd) {
  // Null zalloc, zfree and opaque make zlib use its default allocator.
  std::memset(&stream_, 0, sizeof(stream_));
  open_ = Open(fd, directory);
}

ZipEntryReader::~ZipEntryReader() {
  // Only set once inflateInit2 succeeded, so inflateEnd never runs on an uninitialised stream.
  if (inflating_) {
    inflateEnd(&stream_);
  }
}

bool ZipEntryReader::Open(int fd, const ZipDirectory& directory) {
  // No password is given: encrypted data would only be read as garbage.
  if ((data_.flag & 1) != 0 ||
      data_.local_header > std::numeric_limits<std::uint64_t>::max() - directory.shift - 0x20000) {
    return false;
  }
  const std::uint64_t header = directory.shift + data_.local_header;
  unsigned char bytes[kLocalHeaderSize];
  if (!ReadAt(fd, header, bytes, sizeof(bytes)) || !HasSignature(bytes, 3, 4) ||
      Get16(bytes + 8) != data_.method || Get16(bytes + 26) != data_.name_length) {
    return false;
  }
  // Flag bit 3: CRC and sizes come after the data, so the local header's copies are not compared.
  const bool described_later = (Get16(bytes + 6) & 8) != 0;  // a data descriptor follows
  std::uint64_t crc = Get32(bytes + 14);
  std::uint64_t compressed = Get32(bytes + 18);
  std::uint64_t uncompressed = Get32(bytes + 22);
  const std::uint16_t extra_length = Get16(bytes + 28);
  if (!described_later) {
    std::uint64_t* fields[2];
    std::size_t count = 0;
    for (std::uint64_t* field : {&uncompressed, &compressed}) {
      if (*field == kWide32) {
        fields[count++] = field;
      }
    }
    // The extra field is read only when a size is wide; with no zip64 block the size stays at
    // 0xFFFFFFFF and escapes comparison.
    std::vector<unsigned char> extra(extra_length);
    if (count > 0 &&
        (!ReadAt(fd, header + kLocalHeaderSize + data_.name_length, extra.data(), extra.size()) ||
         ReadZip64Fields(extra.data(), extra.size(), fields, count) < 0)) {
      return false;
    }
    // A size still at 0xFFFFFFFF has no zip64 field to check it against.
    if (crc != data_.crc || (compressed != kWide32 && compressed != data_.compressed_size) ||
        (uncompressed != kWide32 && uncompressed != data_.uncompressed_size)) {
      return false;
    }
  }
  // The data starts after the local header's own extra field, whose length may differ from the
  // directory record's.
  at_ = header + kLocalHeaderSize + data_.name_length + extra_length;
  // Both limits come from the directory record, never from the local header.
  compressed_left_ = data_.compressed_size;
  left_ = data_.uncompressed_size;
  crc_ = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  input_.resize(kInputSize);
  if (data_.method == Z_DEFLATED) {
    // Negative window bits: raw deflate with no zlib header, as zip stores it.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
      return false;
    }
    inflating_ = true;
  }
  return true;
}

int ZipEntryReader::Fill() {
  if (stream_.avail_in > 0) {
    return 1;
  }
  if (compressed_left_ == 0) {
    return 0;
  }
  // At most 16384 bytes per read, and never past the entry's compressed data.
  const std::size_t chunk =
      static_cast<std::size_t>(std::min<std::uint64_t>(compressed_left_, input_.size()));
  if (!ReadAt(fd_, at_, input_.data(), chunk)) {
    return -1;
  }
  at_ += chunk;
  compressed_left_ -= chunk;
  stream_.next_in = input_.data();
  stream_.avail_in = static_cast<uInt>(chunk);
  return 1;
}

int ZipEntryReader::Read(char* buffer, unsigned size) {
  if (!open_) {
    return Z_STREAM_ERROR;
  }
  // Never asks for more than is declared to remain: a 16384-byte buffer with 100 bytes left reads
  // 100, and 0 once none remain.
  const unsigned wanted = static_cast<unsigned>(std::min<std::uint64_t>(size, left_));
  unsigned char* out = reinterpret_cast<unsigned char*>(buffer);
  unsigned produced = 0;
  // Any method but deflate is copied byte for byte from the archive.
  if (data_.method != Z_DEFLATED) {
    while (produced < wanted) {
      const int filled = Fill();
      if (filled < 0) {
        return Z_ERRNO;
      }
      if (filled == 0) {
        break;
      }
      const unsigned copied = std::min(wanted - produced, stream_.avail_in);
      std::memcpy(out + produced, stream_.next_in, copied);
      stream_.next_in += copied;
      stream_.avail_in -= copied;
      produced += copied;
    }
  } else {
    stream_.next_out = out;
    stream_.avail_out = wanted;
    while (stream_.avail_out > 0) {
      const int filled = Fill();
      if (filled < 0) {
        return Z_ERRNO;
      }
      const uInt in_before = stream_.avail_in;
      const uInt out_before = stream_.avail_out;
      const int result = inflate(&stream_, Z_SYNC_FLUSH);
      if (result == Z_STREAM_END) {
        break;
      }
      // Z_BUF_ERROR only means no progress this round; a positive code such as Z_NEED_DICT becomes
      // Z_DATA_ERROR.
      if (result != Z_OK && result != Z_BUF_ERROR) {
        return result < 0 ? result : Z_DATA_ERROR;
      }
      // The stream ended before the size declared: the end, not whole.
      if (stream_.avail_in == in_before && stream_.avail_out == out_before) {
        break;
      }
    }
    // Bytes delivered are those of `wanted` that inflate filled.
    produced = wanted - stream_.avail_out;
  }
  crc_ = static_cast<std::uint32_t>(crc32(crc_, out, produced));
  left_ -= produced;
  return static_cast<int>(produced);
}

int ZipEntryReader::Close() {
  open_ = false;
  // The CRC is checked only when every declared byte came; a short entry closes with Z_OK, and
  // Whole tells it apart.
  return left_ == 0 && crc_ != data_.crc ? Z_DATA_ERROR : Z_OK;
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
