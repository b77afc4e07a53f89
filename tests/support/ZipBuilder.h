#ifndef ORSA_TESTS_SUPPORT_ZIPBUILDER_H
#define ORSA_TESTS_SUPPORT_ZIPBUILDER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orsa_test {

// Writes a zip archive entry by entry, so that tests build the archives they
// extract instead of keeping binary fixtures. Every call throws
// std::runtime_error when minizip fails.
//
//   ZipBuilder(dir.File("pkg.zip")).Add("bin/").Add("bin/tool", "#!/bin/sh\n").Close();
class ZipBuilder {
 public:
  struct Options {
    bool deflate = true;   // false: stored as it is
    std::string password;  // non-empty: traditional PKWARE encryption
    std::string comment;   // the entry's comment
  };

  // Creates (or truncates) the archive at `path`.
  explicit ZipBuilder(const std::string& path);
  // Closes the archive if Close was not called; errors are dropped there.
  ~ZipBuilder();
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  // A name ending with '/' is a folder entry (its content should be empty).
  // Names are stored exactly as given: "../x" and "/abs" are allowed.
  ZipBuilder& Add(const std::string& name, const std::string& content = std::string());
  ZipBuilder& Add(const std::string& name, const std::string& content, const Options& options);

  // An entry whose deflated data is given as it is (raw deflate, no zlib
  // header), with the size and CRC-32 to declare for it: for damaged streams.
  ZipBuilder& AddRawDeflated(const std::string& name, const std::string& deflated,
                             unsigned long uncompressed_size, unsigned long crc);

  // Writes the central directory; the archive is complete only after this.
  void Close();

 private:
  void* zip_ = nullptr;
  std::string path_;
};

// Raw deflate (no zlib header) of `data`, for AddRawDeflated: flushed so
// that more blocks could follow, or with `finish` a whole stream.
std::string RawDeflate(const std::string& data, bool finish = false);

// The CRC-32 of `data`, as an archive declares it.
unsigned long Crc32(const std::string& data);

// Offset of the first data byte of entry `name` in the archive's bytes `zip`
// (minizip writes no extra field into a local header); throws
// std::runtime_error when there is no such entry.
std::size_t DataOffset(const std::string& zip, const std::string& name);

// Repeats directory record `index` (0: the first) of the closed archive at
// `path` so that it stands `times` times in a row, every copy naming the same
// entry, and makes the end record declare the new count and size: an archive
// of many entries without writing them one by one, which minizip does in a
// time that grows with their number. Throws std::runtime_error when there is
// no such record or the count would need zip64.
void RepeatDirectoryRecord(const std::string& path, std::size_t index, unsigned times);

// Rewrites the compression method that entry `name` of the closed archive at
// `path` declares, in its local header and its directory record: minizip
// writes no method it cannot read, so a test makes such an entry this way.
// Throws std::runtime_error when the entry is not found.
void DeclareMethod(const std::string& path, const std::string& name, unsigned method);

// Breaks the signature of directory record `index` (0: the first) of the
// closed archive at `path`, as a damaged directory would read. Throws
// std::runtime_error when there is no such record.
void BreakDirectoryRecord(const std::string& path, std::size_t index);

// Rewrites the entry count that the end record of the closed archive at
// `path` declares, on this disk and in all. Throws std::runtime_error when
// there is no end record.
void DeclareEntryCount(const std::string& path, unsigned count);

// One entry of an archive that RawZip lays out byte by byte, for what minizip
// does not write: zip64 fields for entries of any size, damaged extra fields.
struct RawEntry {
  explicit RawEntry(std::string entry_name, std::string entry_content = std::string(),
                    bool deflated = true)
      : name(std::move(entry_name)), content(std::move(entry_content)), deflate(deflated) {}
  // Sets the zip64 fields below.
  RawEntry& Zip64(bool uncompressed, bool compressed, bool offset = false, bool local = false) {
    zip64_uncompressed = uncompressed;
    zip64_compressed = compressed;
    zip64_offset = offset;
    zip64_local = local;
    return *this;
  }

  std::string name;     // a trailing '/' makes a folder entry
  std::string content;  // as extracted
  bool deflate = true;  // false: stored
  // Directory record fields that stand at 0xFFFFFFFF, their values in a
  // zip64 extra field (in this order), as `zip -fz` and any writer of a
  // 4 GiB member write them.
  bool zip64_uncompressed = false;
  bool zip64_compressed = false;
  bool zip64_offset = false;
  // The local header's sizes at 0xFFFFFFFF, both in a zip64 extra field.
  bool zip64_local = false;
  std::string extra_before;  // extra field blocks before the zip64 one, as they are
  // Change the directory record's or the local header's whole extra field
  // before it is written (its length follows), or null.
  std::function<void(std::string&)> damage_extra;
  std::function<void(std::string&)> damage_local_extra;
};

struct RawZipOptions {
  std::string prefix;      // bytes before the archive, as a self-extracting stub has
  bool zip64_end = false;  // a zip64 end record and its locator too
  std::int64_t declared = -1;  // the entry count the end records declare; -1: the real one
};

// The bytes of an archive of `entries`, in that order; offsets in it count
// from the end of the prefix.
std::string RawZip(const std::vector<RawEntry>& entries, const RawZipOptions& options = {});

}  // namespace orsa_test

#endif  // ORSA_TESTS_SUPPORT_ZIPBUILDER_H
