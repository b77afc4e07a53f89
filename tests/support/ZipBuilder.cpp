#include "support/ZipBuilder.h"

#include <minizip/zip.h>
#include <zlib.h>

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
  const Bytef* data = reinterpret_cast<const Bytef*>(content.data());
  // Encryption keys its header on the CRC of the plain data.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(content.size()));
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

}  // namespace orsa_test
