#include "zanko/orsa/utils/Unzipper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "zanko/orsa/utils/LogModules.h"
#include "zanko/orsa/utils/ZipRecords.h"
#include "zanko/utils/LogEscape.h"
#include "zanko/utils/Logger.h"

namespace zanko {
namespace orsa {
namespace utils {

using zanko::utils::EscapeForLog;
using zanko::utils::Logger;
namespace fs = boost::filesystem;

namespace {

const char* const kModule = zanko::orsa::utils::kUtilsModule;

const std::size_t kReadBufferSize = 256;
const std::size_t kNameBufferSize = 4096;
const std::size_t kCommentBufferSize = 255;

const mode_t kFileMode = 0644;
const mode_t kFolderMode = 0755;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The archive's current entry, open for reading while the object lives:
// through minizip, or read straight from the archive where minizip would
// read it with the wrong sizes.
class CurrentEntry {
 public:
  CurrentEntry(unzFile archive, std::unique_ptr<ZipEntryReader> direct)
      : archive_(archive),
        direct_(std::move(direct)),
        open_(direct_ ? direct_->open() : unzOpenCurrentFile(archive) == UNZ_OK) {}
  ~CurrentEntry() {
    if (open_ && !direct_) {
      unzCloseCurrentFile(archive_);
    }
  }
  CurrentEntry(const CurrentEntry&) = delete;
  CurrentEntry& operator=(const CurrentEntry&) = delete;

  bool open() const { return open_; }
  // > 0: bytes delivered; 0: the end of the data; < 0: an error.
  int Read(char* buffer, unsigned size) {
    return direct_ ? direct_->Read(buffer, size) : unzReadCurrentFile(archive_, buffer, size);
  }
  // A stream may end before the size the archive declares: only when every
  // declared byte came is it the end of the data.
  bool Whole() const { return direct_ ? direct_->Whole() : unzeof(archive_) == 1; }
  // The CRC is compared here, once the whole entry has been read: UNZ_OK,
  // UNZ_CRCERROR or another error.
  int Close() {
    open_ = false;
    if (direct_) {
      return direct_->Close() == Z_OK ? UNZ_OK : UNZ_CRCERROR;
    }
    return unzCloseCurrentFile(archive_);
  }

 private:
  unzFile archive_;
  std::unique_ptr<ZipEntryReader> direct_;
  bool open_;
};

// create_directories with an explicit mode: under the daemon's umask 0 the
// default would leave every extracted folder world-writable. true when at
// least one folder was created; throws fs::filesystem_error where
// create_directories would (a component that is not a folder, no rights...).
bool CreateFolders(const fs::path& folder) {
  bool created = false;
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && !fs::exists(parent)) {
    created = CreateFolders(parent);
  }
  if (::mkdir(folder.c_str(), kFolderMode) == 0) {
    return true;
  }
  const int error = errno;
  if (error == EEXIST && fs::is_directory(folder)) {
    return created;
  }
  throw fs::filesystem_error("cannot create folder", folder,
                             boost::system::error_code(error, boost::system::system_category()));
}

// Calls `visit` with each '/'-separated component of `name`, empty ones included.
template <typename Visit>
void ForEachComponent(const std::string& name, Visit visit) {
  std::string::size_type begin = 0;
  while (true) {
    const std::string::size_type end = name.find('/', begin);
    if (end == std::string::npos) {
      visit(name.substr(begin));
      return;
    }
    visit(name.substr(begin, end - begin));
    begin = end + 1;
  }
}

bool HasParentComponent(const std::string& name) {
  bool found = false;
  ForEachComponent(name, [&found](const std::string& component) {
    found = found || component == "..";
  });
  return found;
}

// The first path below `folder` along `relative` that is a symbolic link, or
// "" when none is. A link inside the output folder may point anywhere, so no
// entry is ever written through one. Stops at the first component that is
// missing or not a folder: nothing below it can be a link yet.
std::string FirstLinkOnPath(const std::string& folder, const std::string& relative) {
  std::string path = folder;
  std::string link;
  bool done = false;
  ForEachComponent(relative, [&](const std::string& component) {
    if (done || component.empty() || component == ".") {
      return;
    }
    path += "/" + component;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      done = true;
    } else if (S_ISLNK(info.st_mode)) {
      link = path;
      done = true;
    } else if (!S_ISDIR(info.st_mode)) {
      done = true;
    }
  });
  return link;
}

// The folder of `path`, whose last '/' is at `slash` (npos: none).
std::string FolderOf(const std::string& path, std::string::size_type slash) {
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why the entry must not be extracted, or "" when it may be. `used` is the
// part of the name that becomes a path.
std::string RefusalReason(const std::string& name, const std::string& used) {
  if (name.empty()) {
    return "empty name";
  }
  // A name that fills the whole buffer may have been cut: extracting it would
  // write some other path than the archive names.
  if (name.size() >= kNameBufferSize) {
    return "name of 4096 bytes or more";
  }
  if (HasParentComponent(used)) {
    return "\"..\" component in name:" + EscapeForLog(name);
  }
  return std::string();
}

}  // namespace

bool Unzipper::Unzip(std::map<std::string, bool>& unzipped_items, const std::string& zip_path,
                     const std::string& out_dir, bool strip_paths) {
  Unzipper unzipper(zip_path);
  return unzipper.UnzipTo(unzipped_items, out_dir, strip_paths);
}

Unzipper::Unzipper(const std::string& zip_path) : zip_path_(zip_path) { OpenZip(); }

Unzipper::~Unzipper() { CloseZip(); }

// The identity comes from the very file minizip reads, not from a second
// look-up of its path, so that no rename in between can mislead the check
// of the targets.
bool Unzipper::OpenZip() {
  CloseZip();
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = &Unzipper::OpenArchive;
  functions.opaque = this;
  uz_file_ = unzOpen2_64(zip_path_.c_str(), &functions);
  if (uz_file_ == nullptr) {
    archive_ = FileIdentity();
    archive_fd_ = -1;
    return false;
  }
  // Read as minizip reads it, so this cannot fail where minizip succeeded
  // unless the file changed in between: then it counts as unreadable.
  unz_global_info64 global;
  if (!LocateZipDirectory(archive_fd_, directory_) ||
      unzGetGlobalInfo64(uz_file_, &global) != UNZ_OK || global.number_entry != directory_.entries) {
    CloseZip();
    return false;
  }
  const std::string::size_type slash = zip_path_.rfind('/');
  struct stat info;
  if (::stat(FolderOf(zip_path_, slash).c_str(), &info) == 0) {
    archive_folder_.device = info.st_dev;
    archive_folder_.inode = info.st_ino;
    archive_name_ = zip_path_.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  return true;
}

// By the folder's identity, so that no spelling of the path ("./", "//", a
// link to the folder) can dodge it.
bool Unzipper::IsArchivePath(const std::string& target) const {
  const std::string::size_type slash = target.rfind('/');
  if (archive_name_.empty() || slash == std::string::npos ||
      target.compare(slash + 1, std::string::npos, archive_name_) != 0) {
    return false;
  }
  struct stat info;
  return ::stat(FolderOf(target, slash).c_str(), &info) == 0 &&
         info.st_dev == archive_folder_.device &&
         info.st_ino == archive_folder_.inode;
}

voidpf Unzipper::OpenArchive(voidpf opaque, const void* filename, int mode) {
  if (filename == nullptr ||
      (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) {
    return nullptr;
  }
  std::FILE* file = std::fopen(static_cast<const char*>(filename), "rbe");
  if (file == nullptr) {
    return nullptr;
  }
  struct stat info;
  if (::fstat(::fileno(file), &info) != 0) {
    std::fclose(file);
    return nullptr;
  }
  Unzipper* self = static_cast<Unzipper*>(opaque);
  self->archive_.device = info.st_dev;
  self->archive_.inode = info.st_ino;
  self->archive_fd_ = ::fileno(file);
  return file;
}

void Unzipper::CloseZip() {
  if (uz_file_ == nullptr) {
    return;
  }
  unzCloseCurrentFile(uz_file_);
  unzClose(uz_file_);
  uz_file_ = nullptr;
  archive_ = FileIdentity();
  archive_fd_ = -1;
  directory_ = ZipDirectory();
  archive_folder_ = FileIdentity();
  archive_name_.clear();
}

int Unzipper::GetItemCount() {
  return static_cast<int>(DeclaredItemCount());
}

std::uint64_t Unzipper::DeclaredItemCount() {
  if (uz_file_ == nullptr) {
    return 0;
  }
  unz_global_info64 info;
  if (unzGetGlobalInfo64(uz_file_, &info) != UNZ_OK) {
    ZLOG(Logger::ERROR, kModule, "unzGetGlobalInfo failed");
    return 0;
  }
  return info.number_entry;
}

bool Unzipper::GotoFirstItem(const char* extension) {
  if (uz_file_ == nullptr || unzGoToFirstFile(uz_file_) != UNZ_OK) {
    return false;
  }
  if (extension == nullptr || *extension == '\0') {
    return true;
  }
  bool matches = false;
  if (!CurrentItemHasExtension(extension, matches)) {
    return false;
  }
  return matches || GotoNextItem(extension);
}

bool Unzipper::GotoNextItem(const char* extension) {
  if (uz_file_ == nullptr) {
    return false;
  }
  const bool any = extension == nullptr || *extension == '\0';
  while (unzGoToNextFile(uz_file_) == UNZ_OK) {
    if (any) {
      return true;
    }
    bool matches = false;
    if (!CurrentItemHasExtension(extension, matches)) {
      return false;
    }
    if (matches) {
      return true;
    }
  }
  return false;
}

bool Unzipper::CurrentItemHasExtension(const std::string& extension, bool& matches) {
  UZFileInfo info;
  if (!GetCurrentItemInfo(info)) {
    return false;
  }
  matches = !info.is_dir && fs::path(info.name).extension().string() == extension;
  return true;
}

bool Unzipper::GetCurrentItemInfo(UZFileInfo& info) {
  unz_file_info raw;
  return ReadCurrentItemInfo(info, raw);
}

bool Unzipper::ReadCurrentItemInfo(UZFileInfo& info, unz_file_info& raw) {
  if (uz_file_ == nullptr) {
    return false;
  }
  char name[kNameBufferSize];
  char comment[kCommentBufferSize];
  std::memset(name, 0, sizeof(name));
  std::memset(comment, 0, sizeof(comment));
  if (unzGetCurrentFileInfo(uz_file_, &raw, name, sizeof(name), nullptr, 0, comment,
                            sizeof(comment)) != UNZ_OK) {
    ZLOG(Logger::ERROR, kModule, "unzGetCurrentFileInfo failed");
    return false;
  }
  // minizip leaves a name or comment that fills its buffer without a NUL.
  info.name.assign(name, strnlen(name, sizeof(name)));
  info.comment.assign(comment, strnlen(comment, sizeof(comment)));
  info.version = static_cast<std::uint32_t>(raw.version);
  info.version_needed = static_cast<std::uint32_t>(raw.version_needed);
  info.flag = static_cast<std::uint32_t>(raw.flag);
  info.compression_method = static_cast<std::uint32_t>(raw.compression_method);
  info.dos_date = static_cast<std::uint32_t>(raw.dosDate);
  info.crc = static_cast<std::uint32_t>(raw.crc);
  info.compressed_size = static_cast<std::uint32_t>(raw.compressed_size);
  info.uncompressed_size = static_cast<std::uint32_t>(raw.uncompressed_size);
  info.internal_fa = static_cast<std::uint32_t>(raw.internal_fa);
  info.external_fa = static_cast<std::uint32_t>(raw.external_fa);
  info.is_dir = !info.name.empty() && info.name.back() == '/';
  return true;
}

bool Unzipper::UnzipTo(std::map<std::string, bool>& unzipped_items, const std::string& out_dir,
                       bool strip_paths) {
  const std::string folder = out_dir.empty() ? out_dir_ : out_dir;
  // Checked and created before the archive is known to be readable.
  if (!folder.empty()) {
    const fs::file_status status = fs::status(folder);
    if (status.type() == fs::file_not_found) {
      if (!CreateFolders(folder)) {
        ZLOG(Logger::ERROR, kModule, "failed to create out dir");
        return false;
      }
    } else if (!fs::is_directory(status)) {
      ZLOG(Logger::ERROR, kModule, "the specified out dir is NOT a dir");
      return false;
    }
  }
  const std::uint64_t declared = DeclaredItemCount();
  if (declared == 0 || !GotoFirstItem(nullptr)) {
    return false;
  }
  // A damaged directory record must not pass for the end of the archive:
  // the entries after it would be missing from an extraction that reports
  // success. The walk stops at the count the archive declares rather than
  // at minizip's end of the list, which an archive of exactly 65535 entries
  // never reaches.
  for (std::uint64_t walked = 1;; ++walked) {
    if (!UnzipCurrentItem(unzipped_items, folder.c_str(), strip_paths)) {
      return false;
    }
    // A count cut short, as a damaged two-byte count would be, must not
    // pass either: the entries after it would be missing unnoticed.
    if (walked == declared) {
      if (!DirectoryEndsAfterCurrentItem()) {
        ZLOG(Logger::ERROR, kModule,
             "zip entry count mismatch, declared:" << declared
                                                   << ",directory not ended after entry:" << walked);
        return false;
      }
      return true;
    }
    const int moved = unzGoToNextFile(uz_file_);
    if (moved == UNZ_END_OF_LIST_OF_FILE) {
      ZLOG(Logger::ERROR, kModule,
           "zip entry count mismatch, declared:" << declared << ",found:" << walked);
      return false;
    }
    if (moved != UNZ_OK) {
      ZLOG(Logger::ERROR, kModule,
           "unzGoToNextFile failed:" << moved << ",after entry:" << walked);
      return false;
    }
  }
}

bool Unzipper::UnzipCurrentItem(std::map<std::string, bool>& unzipped_items, const char* out_dir,
                                bool strip_paths) {
  if (uz_file_ == nullptr) {
    ZLOG(Logger::ERROR, kModule, "uz_file_ can't be null");
    return false;
  }
  // The file system's messages quote the paths, and the archive chose them:
  // a name with a line feed would otherwise forge a log record wherever the
  // exception is logged.
  try {
    return ExtractCurrentItem(unzipped_items, out_dir, strip_paths);
  } catch (const fs::filesystem_error& e) {
    ZLOG(Logger::ERROR, kModule, "can't unzip current item, exception:" << EscapeForLog(e.what()));
    return false;
  }
}

bool Unzipper::ExtractCurrentItem(std::map<std::string, bool>& unzipped_items,
                                  const char* out_dir, bool strip_paths) {
  std::string folder = out_dir != nullptr ? out_dir : out_dir_;
  if (folder.empty()) {
    folder = fs::current_path().string();
  }
  UZFileInfo info;
  unz_file_info raw;
  if (!ReadCurrentItemInfo(info, raw)) {
    return false;
  }

  // An absolute name still lands inside the folder.
  const std::string::size_type last_slash = info.name.rfind('/');
  std::string relative;
  if (!strip_paths) {
    relative = info.name.substr(std::min(info.name.find_first_not_of('/'), info.name.size()));
  } else if (last_slash != std::string::npos) {
    relative = info.name.substr(last_slash + 1);
  } else {
    relative = info.name;
  }
  const std::string refusal = RefusalReason(info.name, relative);
  if (!refusal.empty()) {
    ZLOG(Logger::ERROR, kModule, "refused zip entry, " << refusal);
    return false;
  }
  std::string target = folder + "/" + relative;
  while (target.size() > 1 && target.back() == '/') {
    target.pop_back();
  }
  // Checked by path as well as by the file opened: the archive may have been
  // replaced by a new one since it was opened, and it may be a link (to a
  // versioned archive, say) that must neither be refused nor replaced.
  if (IsArchivePath(target)) {
    ZLOG(Logger::ERROR, kModule,
         "refused zip entry, target is the archive itself:" << EscapeForLog(target));
    return true;
  }
  const std::string link = FirstLinkOnPath(folder, relative);
  if (!link.empty()) {
    ZLOG(Logger::ERROR, kModule,
         "refused zip entry, symbolic link on its path:" << EscapeForLog(link));
    return false;
  }

  if (!info.is_dir) {
    // minizip hands back the raw bytes of a method it cannot decode (bzip2
    // among them, as Debian builds it), unchecked: they would be written and
    // run as the installer.
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
      ZLOG(Logger::ERROR, kModule,
           "unsupported compression method " << info.compression_method << ":"
                                             << EscapeForLog(target));
      return false;
    }
    std::unique_ptr<ZipEntryReader> direct;
    if (!ReadCurrentData(raw, target, direct)) {
      return false;
    }
    return UnzipCurrentFile(unzipped_items, target, std::move(direct));
  }
  if (!fs::exists(target)) {
    unzipped_items.insert(std::make_pair(target, false));
    return CreateFolders(target);
  }
  if (!fs::is_directory(target)) {
    ZLOG(Logger::ERROR, kModule,
         "can't create dir because a file existed with the same name:" << EscapeForLog(target));
    return false;
  }
  unzipped_items.insert(std::make_pair(target, false));
  return true;
}

bool Unzipper::ReadCurrentData(const unz_file_info& raw, const std::string& target,
                               std::unique_ptr<ZipEntryReader>& direct) {
  // A zip64 field needs an extra field to stand in.
  if (raw.size_file_extra == 0) {
    return true;
  }
  ZipEntryData data;
  switch (ReadZipRecord(archive_fd_, directory_, unzGetOffset64(uz_file_),
                        static_cast<std::uint16_t>(raw.size_filename),
                        static_cast<std::uint16_t>(raw.size_file_extra), data)) {
    case ZipRecordResult::kPlain:
      return true;
    case ZipRecordResult::kZip64:
      direct.reset(new ZipEntryReader(archive_fd_, directory_, data));
      return true;
    case ZipRecordResult::kDamaged:
      ZLOG(Logger::ERROR, kModule, "damaged zip64 extra field:" << EscapeForLog(target));
      return false;
    case ZipRecordResult::kUnreadable:
      break;
  }
  ZLOG(Logger::ERROR, kModule, "failed to read current item:" << EscapeForLog(target));
  return false;
}

bool Unzipper::DirectoryEndsAfterCurrentItem() {
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(uz_file_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  return EndsZipDirectory(directory_, unzGetOffset64(uz_file_), info.size_filename,
                          info.size_file_extra, info.size_file_comment);
}

bool Unzipper::UnzipCurrentFile(std::map<std::string, bool>& unzipped_items,
                                const std::string& target,
                                std::unique_ptr<ZipEntryReader> direct) {
  const std::string logged = EscapeForLog(target);
  if (fs::is_directory(target)) {
    ZLOG(Logger::ERROR, kModule,
         "can't create file because a dir existed with the same name:" << logged);
    return false;
  }
  // A failure here is only logged: opening the file below then tells.
  try {
    const fs::path parent = fs::path(target).parent_path();
    if (!parent.empty() && !fs::exists(parent) && !CreateFolders(parent)) {
      ZLOG(Logger::ERROR, kModule, "can't create folder:" << EscapeForLog(parent.string()));
      return false;
    }
  } catch (const std::exception& e) {
    ZLOG(Logger::ERROR, kModule, "exception:" << EscapeForLog(e.what()));
  }

  // O_NOFOLLOW: a link put in place since the checks above is not followed.
  // O_NONBLOCK and O_NOCTTY: a FIFO or a device at the target must neither
  // block the open (the caller holds the application's protect mutex) nor
  // become our terminal; anything but a regular file is refused below.
  // No O_TRUNC: the file opened is compared with the archive first, and only
  // emptied once the entry has data to replace it with.
  const int fd = ::open(target.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                        kFileMode);
  std::unique_ptr<std::FILE, FileCloser> file(fd >= 0 ? ::fdopen(fd, "wb") : nullptr);
  if (!file) {
    if (fd >= 0) {
      ::close(fd);
    }
    ZLOG(Logger::ERROR, kModule, "failed to Create the specified file:" << logged);
    return false;
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0) {
    ZLOG(Logger::ERROR, kModule, "failed to Create the specified file:" << logged);
    return false;
  }
  // Skipped rather than failed: an installer package built beside its old
  // archive still restores, and the archive itself stays as it is.
  if (opened.st_dev == archive_.device && opened.st_ino == archive_.inode) {
    ZLOG(Logger::ERROR, kModule, "refused zip entry, target is the archive itself:" << logged);
    return true;
  }
  if (!S_ISREG(opened.st_mode)) {
    ZLOG(Logger::ERROR, kModule, "refused zip entry, target is not a regular file:" << logged);
    return false;
  }
  // Of the flags that F_SETFL changes, the open set O_NONBLOCK only.
  if (::fcntl(fd, F_SETFL, 0) != 0) {
    ZLOG(Logger::ERROR, kModule, "failed to Create the specified file:" << logged);
    return false;
  }

  CurrentEntry entry(uz_file_, std::move(direct));
  if (!entry.open()) {
    ZLOG(Logger::ERROR, kModule, "can't open current item to unzip");
    return false;
  }
  // As O_TRUNC would, but only once the entry has data to replace the file
  // with, or has proved whole without any. A new file has no length to cut,
  // and a truncation to the same length still costs the file system a
  // transaction.
  bool emptied = opened.st_size == 0;
  const auto empty_target = [&]() {
    emptied = ::ftruncate(fd, 0) == 0;
    if (!emptied) {
      ZLOG(Logger::ERROR, kModule, "failed to write the specified file:" << logged);
    }
    return emptied;
  };
  char buffer[kReadBufferSize];
  int read = entry.Read(buffer, sizeof(buffer));
  while (read > 0) {
    if (!emptied && !empty_target()) {
      return false;
    }
    if (std::fwrite(buffer, 1, static_cast<std::size_t>(read), file.get()) !=
        static_cast<std::size_t>(read)) {
      ZLOG(Logger::ERROR, kModule, "failed to write the specified file:" << logged);
      return false;
    }
    read = entry.Read(buffer, sizeof(buffer));
  }
  // A stream may end before the size the archive declares, also before its
  // first byte; minizip then reports the end and checks no CRC. Only when
  // every declared byte came does it count as the end of the data, so an
  // entry that gave none is whole only when it declares none.
  if (read < 0 || !entry.Whole()) {
    ZLOG(Logger::ERROR, kModule, "failed to read current item:" << logged);
    return false;
  }
  const int closed = entry.Close();
  if (closed == UNZ_CRCERROR) {
    ZLOG(Logger::ERROR, kModule, "CRC error in current item:" << logged);
    return false;
  }
  if (closed != UNZ_OK) {
    ZLOG(Logger::ERROR, kModule, "failed to read current item:" << logged);
    return false;
  }
  if (!emptied && !empty_target()) {
    return false;
  }
  // The last buffered bytes are written here: a full disk may show only now.
  if (std::fclose(file.release()) != 0) {
    ZLOG(Logger::ERROR, kModule, "failed to write the specified file:" << logged);
    return false;
  }
  unzipped_items.insert(std::make_pair(target, true));
  return true;
}

}  // namespace utils
}  // namespace orsa
}  // namespace zanko
