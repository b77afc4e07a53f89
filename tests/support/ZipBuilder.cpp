#include "support/ZipBuilder.h"

#include <minizip/zip.h>
#include <zlib.h>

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
  const bool folder = !name.empty() && name.back() == '/';
  info.external_fa = folder ? 0x10 : 0;  // MS-DOS folder attribute
  const int method = options.deflate ? Z_DEFLATED : 0;
  // Encryption keys its header on the CRC of the plain data.
  const uLong crc = Crc32(content);
  const char* password = options.password.empty() ? nullptr : options.password.c_str();
  const char* comment = options.comment.empty() ? nullptr : options.comment.c_str();
  if (zipOpenNewFileInZip3(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, comment, method,
                           Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                           Z_DEFAULT_STRATEGY, password, crc) != ZIP_OK) {
    throw std::runtime_error("zipOpenNewFileInZip3 failed: " + name);
  }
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
  if (zipOpenNewFileInZip2(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                           Z_DEFAULT_COMPRESSION, 1) != ZIP_OK) {
    throw std::runtime_error("zipOpenNewFileInZip2 failed: " + name);
  }
  if (!deflated.empty() &&
      zipWriteInFileInZip(zip_, deflated.data(), static_cast<unsigned>(deflated.size())) != ZIP_OK) {
    throw std::runtime_error("zipWriteInFileInZip failed: " + name);
  }
  if (zipCloseFileInZipRaw(zip_, uncompressed_size, crc) != ZIP_OK) {
    throw std::runtime_error("zipCloseFileInZipRaw failed: " + name);
  }
  return *this;
}

void ZipBuilder::Close() {
  void* zip = zip_;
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
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, finish ? Z_FINISH : Z_FULL_FLUSH);
  const bool whole = stream.avail_in == 0;
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != (finish ? Z_STREAM_END : Z_OK) || !whole) {
    throw std::runtime_error("deflate failed");
  }
  return out;
}

unsigned long Crc32(const std::string& data) {
  return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
               static_cast<uInt>(data.size()));
}

std::size_t DataOffset(const std::string& zip, const std::string& name) {
  const std::string header("PK\x03\x04", 4);
  for (std::size_t at = zip.find(header); at != std::string::npos; at = zip.find(header, at + 1)) {
    if (zip.compare(at + 30, name.size(), name) == 0) {
      return at + 30 + name.size();
    }
  }
  throw std::runtime_error("no local header for " + name);
}

void DeclareMethod(const std::string& path, const std::string& name, unsigned method) {
  std::string zip;
  {
    std::ifstream in(path, std::ios::binary);
    zip.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Header {
    std::string signature;
    std::size_t method_at;       // offsets from the signature
    std::size_t name_length_at;  // two bytes, little-endian
    std::size_t name_at;
  };
  const Header headers[] = {{std::string("PK\x03\x04", 4), 8, 26, 30},
                            {std::string("PK\x01\x02", 4), 10, 28, 46}};
  for (const Header& header : headers) {
    std::size_t found = std::string::npos;
    for (std::size_t at = zip.find(header.signature); at != std::string::npos;
         at = zip.find(header.signature, at + 1)) {
      if (at + header.name_at + name.size() > zip.size()) {
        break;
      }
      const std::size_t length =
          static_cast<unsigned char>(zip[at + header.name_length_at]) |
          static_cast<unsigned char>(zip[at + header.name_length_at + 1]) << 8;
      if (length == name.size() && zip.compare(at + header.name_at, name.size(), name) == 0) {
        found = at;
        break;
      }
    }
    if (found == std::string::npos) {
      throw std::runtime_error("no header of " + name + " in " + path);
    }
    zip[found + header.method_at] = static_cast<char>(method & 0xff);
    zip[found + header.method_at + 1] = static_cast<char>((method >> 8) & 0xff);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(zip.data(), static_cast<std::streamsize>(zip.size()));
  if (!out) {
    throw std::runtime_error("cannot rewrite " + path);
  }
}

}  // namespace orsa_test
