/*
 * Makes zip archives for tests in three ways. ZipBuilder writes well-formed entries through
 * minizip's zip API. A set of functions reads a finished archive, patches bytes of its headers or
 * end record and writes it back. RawZip assembles an archive byte by byte, with control over every
 * zip64 field. The patching functions find records by their four-byte signatures and use fixed
 * field offsets from the zip format. RawDeflate and Crc32 supply compressed bytes and checksums to
 * AddRawDeflated and RawZip.
 */
#include "support/ZipBuilder.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orsa_test {

ZipBuilder::ZipBuilder(const std::string& path) : path_(path) {
  zip_ = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  if (zip_ == nullptr) {
    throw std::runtime_error("zipOpen failed: " + path);
  }
}

ZipBuilder::~ZipBuilder() {
  if (zip_ != nullptr) {
    // The result is ignored here; only Close reports a failed close, and after Close zip_ is null,
    // so nothing is closed twice.
    zipClose(zip_, nullptr);
  }
}

ZipBuilder& ZipBuilder::Add(const std::string& name, const std::string& content) {
  return Add(name, content, Options());
}

ZipBuilder& ZipBuilder::Add(const std::string& name, const std::string& content,
                            const Options& options) {
  if (zip_ == nullptr) {
    throw std::runtime_error("archive already closed: " + path_);
  }
  zip_fileinfo info = {};
  // A name ending in '/', e.g. "dir/", is written as a folder entry marked by the DOS attribute.
  const bool folder = !name.empty() && name.back() == '/';
  info.external_fa = folder ? 0x10 : 0;  // MS-DOS folder attribute
  // Method 0 stores the content as is; -MAX_WBITS below asks zlib for raw deflate without a zlib
  // header.
  const int method = options.deflate ? Z_DEFLATED : 0;
  // Encryption keys its header on the CRC of the plain data.
  const uLong crc = Crc32(content);
  // An empty password means no encryption and an empty comment means none, since null is passed in
  // their place.
  const char* password = options.password.empty() ? nullptr : options.password.c_str();
  const char* comment = options.comment.empty() ? nullptr : options.comment.c_str();
  if (zipOpenNewFileInZip3(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, comment, method,
                           Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                           Z_DEFAULT_STRATEGY, password, crc) != ZIP_OK) {
    throw std::runtime_error("zipOpenNewFileInZip3 failed: " + name);
  }
  // Empty content skips the write; the entry is still opened and closed, giving a zero-length
  // file.
  if (!content.empty() &&
      zipWriteInFileInZip(zip_, content.data(), static_cast<unsigned>(content.size())) != ZIP_OK) {
    throw std::runtime_error("zipWriteInFileInZip failed: " + name);
  }
  if (zipCloseFileInZip(zip_) != ZIP_OK) {
    throw std::runtime_error("zipCloseFileInZip failed: " + name);
  }
  return *this;
}

ZipBuilder& ZipBuilder::AddRawDeflated(const std::string& name, const std::string& deflated,
                                       unsigned long uncompressed_size, unsigned long crc) {
  if (zip_ == nullptr) {
    throw std::runtime_error("archive already closed: " + path_);
  }
  zip_fileinfo info = {};
  // The final argument 1 opens the entry raw: minizip stores the given bytes as the compressed
  // data without compressing them again.
  if (zipOpenNewFileInZip2(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                           Z_DEFAULT_COMPRESSION, 1) != ZIP_OK) {
    throw std::runtime_error("zipOpenNewFileInZip2 failed: " + name);
  }
  if (!deflated.empty() &&
      zipWriteInFileInZip(zip_, deflated.data(), static_cast<unsigned>(deflated.size())) != ZIP_OK) {
    throw std::runtime_error("zipWriteInFileInZip failed: " + name);
  }
  // The caller's size and CRC go into the headers as given, so they can be made to disagree with
  // deflated.
  if (zipCloseFileInZipRaw(zip_, uncompressed_size, crc) != ZIP_OK) {
    throw std::runtime_error("zipCloseFileInZipRaw failed: " + name);
  }
  return *this;
}

void ZipBuilder::Close() {
  void* zip = zip_;
  // zip_ is cleared before zipClose, so even a failed close leaves the builder closed: the
  // destructor skips it and later Add calls throw.
  zip_ = nullptr;
  if (zip != nullptr && zipClose(zip, nullptr) != ZIP_OK) {
    throw std::runtime_error("zipClose failed: " + path_);
  }
}

std::string RawDeflate(const std::string& data, bool finish) {
  z_stream stream = {};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the most one call can produce for this input, plus a margin, so a single
  // deflate call fits in the buffer.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH ends the stream with a final block and must return Z_STREAM_END; Z_FULL_FLUSH leaves
  // the stream open and must return Z_OK.
  const int result = deflate(&stream, finish ? Z_FINISH : Z_FULL_FLUSH);
  const bool whole = stream.avail_in == 0;
  // The buffer is cut to the bytes produced; a call that left input unconsumed throws below.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != (finish ? Z_STREAM_END : Z_OK) || !whole) {
    throw std::runtime_error("deflate failed");
  }
  return out;
}

unsigned long Crc32(const std::string& data) {
  // crc32(0, Z_NULL, 0) yields zlib's initial value, so the result is the standard CRC-32 of data,
  // e.g. 0 for the empty string.
  return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
               static_cast<uInt>(data.size()));
}

std::size_t DataOffset(const std::string& zip, const std::string& name) {
  const std::string header("PK\x03\x04", 4);
  for (std::size_t at = zip.find(header); at != std::string::npos; at = zip.find(header, at + 1)) {
    // 30 is the fixed size of a local header, where the name starts; the returned offset steps
    // over the name only, so it lands on the data when the header carries no extra field.
    if (zip.compare(at + 30, name.size(), name) == 0) {
      return at + 30 + name.size();
    }
  }
  throw std::runtime_error("no local header for " + name);
}

namespace {

std::string ReadArchive(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void RewriteArchive(const std::string& path, const std::string& zip) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(zip.data(), static_cast<std::streamsize>(zip.size()));
  if (!out) {
    throw std::runtime_error("cannot rewrite " + path);
  }
}

void PutLittleEndian16(std::string& zip, std::size_t at, unsigned value) {
  zip[at] = static_cast<char>(value & 0xff);
  zip[at + 1] = static_cast<char>((value >> 8) & 0xff);
}

}  // namespace

void BreakDirectoryRecord(const std::string& path, std::size_t index) {
  std::string zip = ReadArchive(path);
  const std::string signature("PK\x01\x02", 4);
  std::size_t at = zip.find(signature);
  // index counts from 0: index 2 takes the third "PK\x01\x02" found.
  for (std::size_t i = 0; i < index && at != std::string::npos; ++i) {
    at = zip.find(signature, at + 1);
  }
  if (at == std::string::npos) {
    throw std::runtime_error("no directory record " + std::to_string(index) + " in " + path);
  }
  // Overwriting the first signature byte keeps the record's length and position but makes its
  // signature no longer match.
  zip[at] = 'X';
  RewriteArchive(path, zip);
}

void DeclareEntryCount(const std::string& path, unsigned count) {
  std::string zip = ReadArchive(path);
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) {
    throw std::runtime_error("no end record in " + path);
  }
  // Offsets 8 and 10 of the end record hold the two entry counts; only the low 16 bits are
  // written, so 70000 becomes 4464.
  PutLittleEndian16(zip, end + 8, count);   // on this disk
  PutLittleEndian16(zip, end + 10, count);  // in all
  RewriteArchive(path, zip);
}

void RepeatDirectoryRecord(const std::string& path, std::size_t index, unsigned times) {
  std::string zip = ReadArchive(path);
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  const std::string signature("PK\x01\x02", 4);
  std::size_t at = zip.find(signature);
  for (std::size_t i = 0; i < index && at != std::string::npos; ++i) {
    at = zip.find(signature, at + 1);
  }
  if (end == std::string::npos || at == std::string::npos || at > end) {
    throw std::runtime_error("no directory record " + std::to_string(index) + " in " + path);
  }
  const auto field = [&zip](std::size_t offset) {
    return static_cast<unsigned char>(zip[offset]) |
           static_cast<unsigned>(static_cast<unsigned char>(zip[offset + 1])) << 8;
  };
  // A central record is 46 fixed bytes followed by name, extra field and comment, whose lengths
  // sit at offsets 28, 30 and 32.
  const std::size_t length = 46 + field(at + 28) + field(at + 30) + field(at + 32);
  const std::string record = zip.substr(at, length);
  std::string copies;
  // times - 1 copies follow the original, so times 3 leaves three equal records in a row and times
  // 1 changes nothing.
  for (unsigned i = 1; i < times; ++i) copies += record;
  // E.g. 2 records and times 3 give a count of 4; the directory size at offsets 12 to 15 grows by
  // the copies, while the directory start stays valid because the copies lie after it.
  const unsigned count = field(end + 10) + times - 1;
  const unsigned long size =
      (static_cast<unsigned long>(static_cast<unsigned char>(zip[end + 12])) |
       static_cast<unsigned long>(static_cast<unsigned char>(zip[end + 13])) << 8 |
       static_cast<unsigned long>(static_cast<unsigned char>(zip[end + 14])) << 16 |
       static_cast<unsigned long>(static_cast<unsigned char>(zip[end + 15])) << 24) +
      copies.size();
  // The classic end record has only 16 bits for the count and 32 for the size.
  if (count > 0xffff || size > 0xffffffffUL) {
    throw std::runtime_error("too many directory records for an archive without zip64");
  }
  zip.insert(at + length, copies);
  // The end record has moved back by the inserted bytes, so its fields are written at moved_end.
  const std::size_t moved_end = end + copies.size();
  PutLittleEndian16(zip, moved_end + 8, count);
  PutLittleEndian16(zip, moved_end + 10, count);
  PutLittleEndian16(zip, moved_end + 12, static_cast<unsigned>(size & 0xffff));
  PutLittleEndian16(zip, moved_end + 14, static_cast<unsigned>(size >> 16));
  RewriteArchive(path, zip);
}

void DeclareMethod(const std::string& path, const std::string& name, unsigned method) {
  std::string zip = ReadArchive(path);
  struct Header {
    std::string signature;
    std::size_t method_at;       // offsets from the signature
    std::size_t name_length_at;  // two bytes, little-endian
    std::size_t name_at;
  };
  // The local header and the central record each name the method, at their own offsets; both are
  // changed so they agree.
  const Header headers[] = {{std::string("PK\x03\x04", 4), 8, 26, 30},
                            {std::string("PK\x01\x02", 4), 10, 28, 46}};
  for (const Header& header : headers) {
    std::size_t found = std::string::npos;
    for (std::size_t at = zip.find(header.signature); at != std::string::npos;
         at = zip.find(header.signature, at + 1)) {
      // A candidate too close to the end to hold the name stops the search for this kind of
      // header.
      if (at + header.name_at + name.size() > zip.size()) {
        break;
      }
      const std::size_t length =
          static_cast<unsigned char>(zip[at + header.name_length_at]) |
          static_cast<unsigned char>(zip[at + header.name_length_at + 1]) << 8;
      // The stored name length must match too, so "a" does not match a header named "ab".
      if (length == name.size() && zip.compare(at + header.name_at, name.size(), name) == 0) {
        found = at;
        break;
      }
    }
    if (found == std::string::npos) {
      throw std::runtime_error("no header of " + name + " in " + path);
    }
    PutLittleEndian16(zip, found + header.method_at, method);
  }
  RewriteArchive(path, zip);
}

namespace {

void Put(std::string& out, std::uint64_t value, int bytes) {
  // Little-endian, lowest byte first: Put(out, 0x0102, 2) appends 0x02 then 0x01.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string Block(unsigned id, const std::string& data) {
  std::string block;
  // An extra-field block is a 2-byte id and a 2-byte data length before the data; id 1 marks the
  // zip64 block.
  Put(block, id, 2);
  Put(block, data.size(), 2);
  return block + data;
}

}  // namespace

std::string RawZip(const std::vector<RawEntry>& entries, const RawZipOptions& options) {
  // 0xffffffff in a 32-bit size or offset field tells a reader to take the value from the zip64
  // block instead.
  const std::uint64_t wide = 0xffffffffu;
  std::string out = options.prefix;
  // Offsets are counted from base, the end of the prefix, so they leave options.prefix out.
  const std::size_t base = out.size();
  std::string directory;
  for (const RawEntry& entry : entries) {
    const bool folder = !entry.name.empty() && entry.name.back() == '/';
    // Folder entries are always stored, never deflated.
    const bool deflate = entry.deflate && !folder;
    const std::string data = deflate ? RawDeflate(entry.content, true) : entry.content;
    // The CRC is of the uncompressed content, whatever the method.
    const std::uint64_t crc = Crc32(entry.content);
    const std::uint64_t offset = out.size() - base;
    const unsigned method = deflate ? 8 : 0;

    std::string local_extra;
    // The local zip64 block holds the uncompressed size, then the compressed size, 8 bytes each.
    if (entry.zip64_local) {
      std::string sizes;
      Put(sizes, entry.content.size(), 8);
      Put(sizes, data.size(), 8);
      local_extra = Block(1, sizes);
    }
    // The damage hooks get the finished extra field and may change it in place before its length
    // is written.
    if (entry.damage_local_extra) entry.damage_local_extra(local_extra);
    Put(out, 0x04034b50, 4);
    Put(out, 45, 2);      // version needed: zip64
    Put(out, 0, 2);       // flag
    Put(out, method, 2);
    Put(out, 0, 2);       // time
    Put(out, 0x21, 2);    // date: 1980-01-01
    Put(out, crc, 4);
    Put(out, entry.zip64_local ? wide : data.size(), 4);
    Put(out, entry.zip64_local ? wide : entry.content.size(), 4);
    Put(out, entry.name.size(), 2);
    Put(out, local_extra.size(), 2);
    out += entry.name + local_extra + data;

    std::string zip64;
    // These zip64 fields appear in this fixed order, each only when its flag is set, and each
    // stands for a 0xffffffff written in the record below.
    if (entry.zip64_uncompressed) Put(zip64, entry.content.size(), 8);
    if (entry.zip64_compressed) Put(zip64, data.size(), 8);
    if (entry.zip64_offset) Put(zip64, offset, 8);
    // extra_before goes ahead of the zip64 block in the same extra field.
    std::string extra = entry.extra_before + (zip64.empty() ? "" : Block(1, zip64));
    if (entry.damage_extra) entry.damage_extra(extra);
    Put(directory, 0x02014b50, 4);
    Put(directory, 0x031e, 2);  // made by: Unix, 3.0
    Put(directory, 45, 2);
    Put(directory, 0, 2);
    Put(directory, method, 2);
    Put(directory, 0, 2);
    Put(directory, 0x21, 2);
    Put(directory, crc, 4);
    Put(directory, entry.zip64_compressed ? wide : data.size(), 4);
    Put(directory, entry.zip64_uncompressed ? wide : entry.content.size(), 4);
    Put(directory, entry.name.size(), 2);
    Put(directory, extra.size(), 2);
    Put(directory, 0, 2);  // comment
    Put(directory, 0, 2);  // disk
    Put(directory, 0, 2);  // internal attributes
    Put(directory, folder ? 0x10 : 0, 4);
    Put(directory, entry.zip64_offset ? wide : offset, 4);
    directory += entry.name + extra;
  }
  const std::uint64_t directory_offset = out.size() - base;
  out += directory;
  const std::uint64_t count =
      options.declared >= 0 ? static_cast<std::uint64_t>(options.declared) : entries.size();
  if (options.zip64_end) {
    // The zip64 end record's own offset goes into the locator written after it.
    const std::uint64_t end = out.size() - base;
    Put(out, 0x06064b50, 4);
    Put(out, 44, 8);  // the record's size after this field
    Put(out, 0x031e, 2);
    Put(out, 45, 2);
    Put(out, 0, 4);
    Put(out, 0, 4);
    Put(out, count, 8);
    Put(out, count, 8);
    Put(out, directory.size(), 8);
    Put(out, directory_offset, 8);
    // The locator names disk 0, the zip64 end record's offset and 1 disk in total.
    Put(out, 0x07064b50, 4);
    Put(out, 0, 4);
    Put(out, end, 8);
    Put(out, 1, 4);
  }
  Put(out, 0x06054b50, 4);
  Put(out, 0, 2);
  Put(out, 0, 2);
  // Counts above 0xffff are cut to 0xffff here; a zip64 end record, when written, holds the full
  // value.
  Put(out, std::min<std::uint64_t>(count, 0xffff), 2);
  Put(out, std::min<std::uint64_t>(count, 0xffff), 2);
  Put(out, directory.size(), 4);
  // With a zip64 end record the classic offset field is 0xffffffff and the real offset is in the
  // zip64 record.
  Put(out, options.zip64_end ? wide : directory_offset, 4);
  Put(out, 0, 2);
  return out;
}

}  // namespace orsa_test
