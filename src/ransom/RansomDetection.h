#pragma once
// RansomMarker: the ransomware marker, a file of known content that a client
// places on this machine and later checks. An attack that encrypts or
// removes files changes or removes it. The marker's path and the digest text
// the client supplied live in the settings file ("MarkerFile",
// "MarkerFileHash"); no state is kept in memory.
//
// The marker file is reached only through the file access the owner gives
// (its reads, its atomic replacement, the test for it and its removal), so
// that every use goes through the service's file system, which refuses
// what is not a regular file without waiting and what lies outside the
// served folders.
//
// Thread safety: both operations hold the object's lock for their whole run,
// so a check never sees a marker file and settings that belong to different
// stores, and two stores never interleave.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "base/FixedCriticalSection.h"
#include "base/Stream.h"
#include "config/FLKDCommon.h"
#include "config/ServiceSettings.h"

namespace flk {

class RansomMarker {
 public:
  // How the marker file is reached. Each function may also raise the
  // owner's refusal of a path (EOperationRefused), which Init passes on.
  struct FileAccess {
    // Opens an existing file for reading; throws EFOpenError when it cannot.
    std::function<std::unique_ptr<TStream>(const std::string&)> openForReading;
    // Replaces the file with the bytes atomically, following a link; a new
    // file gets the mode given. Throws EFCreateError or EWriteError.
    std::function<void(const std::string&, const std::string&, unsigned)> replace;
    // True when the path names an existing entry that is not a folder,
    // links followed (a dangling link counts as absent).
    std::function<bool(const std::string&)> isFile;
    // Removes the entry (a link itself) when it is an existing entry that
    // is not a folder; failures are not reported.
    std::function<void(const std::string&)> remove;
  };

  // `settings` must outlive the object. Digests of the marker file stop
  // between blocks with EOperationStopped once `stop` is requested.
  RansomMarker(SettingsStore& settings, FileAccess files, std::stop_token stop)
      : settings_(settings), files_(std::move(files)), stop_(std::move(stop)) {}
  RansomMarker(const RansomMarker&) = delete;
  RansomMarker& operator=(const RansomMarker&) = delete;

  // Stores or clears a marker, or raises EOperationRefused with the text the
  // client is to see.
  //   Store (all three given): replaces `filename` atomically with `data`
  //   (a new file gets mode 0644; the folder is not created), reads the file
  //   back and compares the MD5 digest of its first data.size() bytes with
  //   `md5Hash`, ignoring ASCII letter case. Equal: the settings record
  //   `filename` and `md5Hash` unchanged. Different: refused with "Written
  //   ransomware marker file data is corrupt, expected hash value was
  //   "<given>" but got "<computed>"", the file left as written and the
  //   settings unchanged. When the file cannot be created: refused with "The
  //   ransomware marker file could not be created: <message>", nothing
  //   written. A marker stored earlier under another name stays where it is.
  //   Clear (all three empty): removes the stored marker file (`remove`),
  //   then writes both settings empty.
  //   Otherwise, nothing written, refused with the first that applies of:
  //   "No data has been uploaded for the ransomware marker file" (`data`
  //   empty), "Marker file hash value cannot be empty", "Marker file name
  //   cannot be empty".
  // Throws when writing or reading back the stored file fails (EWriteError,
  // EFOpenError, EReadError, EOperationStopped), or the settings cannot be
  // read or written (Exception with the settings store's text); the
  // settings keep their earlier values then.
  void Init(const std::string& filename, const std::string& md5Hash, const TBytes& data);

  // Checks the stored marker:
  //   no marker set up:           ERS_NoInit, ERR_None, all texts empty
  //   no file (or a folder) there: ERS_Unsafe, ERR_MarkerNotFound,
  //                                "Ransomware marker file does not exist"
  //   MD5 differs (ASCII case ignored; an empty stored digest never
  //   matches):                    ERS_Unsafe, ERR_MarkerHashMismatch,
  //                                "Ransomware marker file hash mismatch"
  //   MD5 matches:                 ERS_Safe, ERR_None, Error empty
  //   settings or marker unreadable: ERS_Error, ERR_Other, Error the message.
  // Filename and MD5HashValue carry the stored values, as far as they were
  // read. Never throws except for lack of memory.
  TRansomDetectionRec Check();

 private:
  void Store(const std::string& filename, const std::string& md5Hash, const TBytes& data);
  void Clear();

  // Constant after construction.
  SettingsStore& settings_;
  const FileAccess files_;
  const std::stop_token stop_;
  TFixedCriticalSection lock_;  // held by Init and Check for their whole run
};

}  // namespace flk
