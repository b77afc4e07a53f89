#ifndef ZANKO_ORSA_UTILS_UNZIPPER_H
#define ZANKO_ORSA_UTILS_UNZIPPER_H

#include <minizip/unzip.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "zanko/orsa/utils/ZipRecords.h"

namespace zanko {
namespace orsa {
namespace utils {

// Description of an archive's current entry.
struct UZFileInfo {
  std::string name;     // as stored, '/'-separated, up to its first NUL; at most 4096 bytes
  std::string comment;  // likewise, at most 255 bytes
  std::uint32_t version = 0;
  std::uint32_t version_needed = 0;
  std::uint32_t flag = 0;
  std::uint32_t compression_method = 0;
  std::uint32_t dos_date = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t internal_fa = 0;
  std::uint32_t external_fa = 0;
  bool is_dir = false;  // the name is not empty and ends with '/'
};

// Extracts a zip archive into a folder and reports every path it wrote in the
// caller's map: output folder + "/" + entry path (a folder without a trailing
// '/') -> true for a regular file written, false for a folder entry. Keys are
// only ever added, never changed or removed.
//
// Files are created with mode 0644 and folders with 0755 whatever the
// process's umask allows beyond that (the daemon runs with umask 0, and the
// restorer runs an extracted file as root). Entries never leave the output
// folder: an absolute name is taken as relative to it, and an entry whose
// name is empty or too long to read whole, holds a ".." component, or whose
// path meets a symbolic link below the output folder, or whose target is not
// a regular file, is refused (false). An entry whose target is the archive
// (the file being read, by any name, as a hard link too, or the archive's
// path, whatever is there now) is skipped: nothing written, not recorded, the
// extraction goes on. The archive itself is never changed.
// A file is recorded only when written whole: a read error, a CRC mismatch
// or a failed write fails the entry (what was written of it stays), and a
// file to be replaced is emptied only once the entry has given its first
// byte, or has proved whole while declaring none. Only stored and deflated
// entries are extracted; any other method, and encrypted entries (never
// decrypted), fail. Sizes and offsets given in a zip64 extra field are
// applied (minizip leaves them aside): such an entry is read straight from the
// archive, and one whose extra field lacks them fails. A damaged directory
// record, fewer entries than the archive declares, or a directory that goes
// on after the declared count fails the extraction. Failures are logged at ERROR
// ("UTILS"), with every text from the archive escaped; a file system error
// while extracting an entry fails that entry.
//
// Not thread-safe; one Unzipper per extraction. Boost.Filesystem errors other
// than a missing path while checking the output folder leave Unzip and
// UnzipTo as exceptions.
class Unzipper {
 public:
  // Extracts every entry of `zip_path` under `out_dir` (created when missing;
  // "" means the current working directory), in archive order, stopping at
  // the first entry that fails. `strip_paths` writes each entry under the last
  // component of its name only. false: the archive cannot be read, holds no
  // entry, or an entry failed; what was written before stays on disk and in
  // `unzipped_items`.
  static bool Unzip(std::map<std::string, bool>& unzipped_items, const std::string& zip_path,
                    const std::string& out_dir, bool strip_paths);

  // Opens the archive at once; an archive that cannot be opened leaves the
  // Unzipper without one, silently.
  explicit Unzipper(const std::string& zip_path);
  virtual ~Unzipper();
  Unzipper(const Unzipper&) = delete;
  Unzipper& operator=(const Unzipper&) = delete;

  bool OpenZip();  // true: the archive is open
  void CloseZip();

  // 0 when no archive is open or the count cannot be read.
  int GetItemCount();

  // Move to the first / next entry; with a non-empty `extension` (dot
  // included, as ".apk"; case matters) to the first / next entry whose name
  // has it. false: no such entry, or no archive open.
  bool GotoFirstItem(const char* extension);
  bool GotoNextItem(const char* extension);

  bool GetCurrentItemInfo(UZFileInfo& info);

  // Extracts the current entry under `out_dir` (null: the default folder,
  // which is the current working directory).
  bool UnzipCurrentItem(std::map<std::string, bool>& unzipped_items, const char* out_dir,
                        bool strip_paths);

  // Unzip's work on this Unzipper's archive: every entry the archive
  // declares, and no more.
  bool UnzipTo(std::map<std::string, bool>& unzipped_items, const std::string& out_dir,
               bool strip_paths);

 protected:
  // The last step of a file entry, for a `target` that the path checks have
  // passed: writes the current entry there and records it. What the open
  // finds at `target` is checked again, whatever changed since: a symbolic
  // link is not followed, anything but a regular file is refused without
  // blocking, and the archive itself is skipped. The entry is read through
  // `direct` when given, else through minizip.
  bool UnzipCurrentFile(std::map<std::string, bool>& unzipped_items, const std::string& target,
                        std::unique_ptr<ZipEntryReader> direct);

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
  };

  // minizip's open of the archive: notes the identity and descriptor of the
  // file it opened in the Unzipper that `opaque` points to.
  static voidpf OpenArchive(voidpf opaque, const void* filename, int mode);

  // GetCurrentItemInfo, with minizip's own description of the entry.
  bool ReadCurrentItemInfo(UZFileInfo& info, unz_file_info& raw);

  // How the current file entry (described by `raw`, extracted to `target`)
  // is to be read: `direct` stays empty where minizip reads it right.
  // false: its directory record cannot be read or its zip64 fields are
  // missing (logged).
  bool ReadCurrentData(const unz_file_info& raw, const std::string& target,
                       std::unique_ptr<ZipEntryReader>& direct);

  // true: the current entry's directory record is the directory's last.
  bool DirectoryEndsAfterCurrentItem();

  // The number of entries the archive declares, wide enough for zip64; 0
  // when no archive is open or the count cannot be read.
  std::uint64_t DeclaredItemCount();

  // UnzipCurrentItem once an archive is open; lets the file system's
  // exceptions through.
  bool ExtractCurrentItem(std::map<std::string, bool>& unzipped_items, const char* out_dir,
                          bool strip_paths);

  // false: the description cannot be read.
  bool CurrentItemHasExtension(const std::string& extension, bool& matches);

  // true: `target` names the archive's path, in the folder the archive was
  // opened in.
  bool IsArchivePath(const std::string& target) const;

  std::string zip_path_;
  std::string out_dir_;  // never set: the fallback stays the working directory
  unzFile uz_file_ = nullptr;
  FileIdentity archive_;  // of the file uz_file_ reads; zero while none is open
  int archive_fd_ = -1;   // minizip's descriptor of that file, borrowed; -1 while none is open
  ZipDirectory directory_;  // of the open archive
  FileIdentity archive_folder_;  // of the folder of zip_path_, when archive_name_ is set
  std::string archive_name_;     // the last component of zip_path_; "" while none is open
};

}  // namespace utils
}  // namespace orsa
}  // namespace zanko

#endif  // ZANKO_ORSA_UTILS_UNZIPPER_H
