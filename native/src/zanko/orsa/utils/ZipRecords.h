#ifndef ZANKO_ORSA_UTILS_ZIPRECORDS_H
#define ZANKO_ORSA_UTILS_ZIPRECORDS_H

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace zanko {
namespace orsa {
namespace utils {

// The records of a zip archive that the system's minizip (1.1) does not give
// or misreads, read from the archive's descriptor with pread so that
// minizip's own position in it stays as it is. minizip applies no zip64 extra
// field on a 64-bit system: it compares the 32-bit fields with
// (unsigned long)-1, which they never equal.

// The central directory as the end record declares it; offsets are counted
// from the archive's start, which lies `shift` bytes into the file when data
// is prepended (a self-extracting stub).
struct ZipDirectory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t shift = 0;
};

// Finds the end record the way minizip does (the zip64 one when its locator
// leads to it, else the last end record in the file's last 65535 bytes), so
// that both read the same directory. false: none, or one minizip refuses.
bool LocateZipDirectory(int fd, ZipDirectory& directory);

// Whether the directory record at `record` (counted from the archive's
// start), whose name, extra field and comment are of these lengths, is the
// directory's last: it ends where the end record says the directory ends.
bool EndsZipDirectory(const ZipDirectory& directory, std::uint64_t record,
                      std::uint64_t name_length, std::uint64_t extra_length,
                      std::uint64_t comment_length);

// Where an entry's data lies and what it must give, the zip64 extra field
// applied.
struct ZipEntryData {
  std::uint16_t flag = 0;
  std::uint16_t method = 0;
  std::uint16_t name_length = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header = 0;  // from the archive's start
};

enum class ZipRecordResult {
  kPlain,      // no field stands for a zip64 one: minizip reads the entry right
  kZip64,      // `data` holds the entry's real sizes and local header offset
  kUnreadable, // the directory record cannot be read
  kDamaged,    // a field stands for a zip64 one that the extra field lacks
};

// Reads the directory record at `record` (counted from the archive's start)
// whose name and extra field are `name_length` and `extra_length` bytes long.
ZipRecordResult ReadZipRecord(int fd, const ZipDirectory& directory, std::uint64_t record,
                              std::uint16_t name_length, std::uint16_t extra_length,
                              ZipEntryData& data);

// An entry's data read straight from the archive, bounded by the sizes of
// its directory record; the calls behave as minizip's unzReadCurrentFile,
// unzeof and unzCloseCurrentFile do. The local header must agree with the
// record, as minizip demands, its zip64 sizes included.
class ZipEntryReader {
 public:
  ZipEntryReader(int fd, const ZipDirectory& directory, const ZipEntryData& data);
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  bool open() const { return open_; }  // false: the local header disagrees, or encrypted
  // > 0: bytes delivered; 0: the end of the data; < 0: an error.
  int Read(char* buffer, unsigned size);
  // Every declared byte came.
  bool Whole() const { return left_ == 0; }
  // 0 when whole and its CRC matches; Z_DATA_ERROR on a CRC mismatch.
  int Close();

 private:
  bool Open(int fd, const ZipDirectory& directory);
  // 1: input at hand; 0: none left; -1: the archive ended or failed.
  int Fill();

  ZipEntryData data_;
  int fd_;
  bool open_ = false;
  bool inflating_ = false;
  std::uint64_t at_ = 0;             // of the next compressed byte in the file
  std::uint64_t compressed_left_ = 0;
  std::uint64_t left_ = 0;           // uncompressed bytes still to come
  std::uint32_t crc_ = 0;
  std::vector<unsigned char> input_;
  z_stream stream_;
};

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_ZIPRECORDS_H
