#pragma once
// TransferLog: one log line (at info) for every upload and download that
// finishes or fails, with its local path, the bytes moved, the time it took,
// the user and the client's address.
//
// A transfer on the TCP channel is one call (Channel). A transfer in parts
// spans several requests: its start ("uploadstart",
// "downloadstart", or else its first part) opens an entry under the local
// path the parts name, each part adds its bytes, and the end (the upload's finish or abort, the
// download's last part) reports and closes it. An upload on the channel
// after its start adds its bytes to the entry, so that its finish reports
// it under the name the file then gets. A call that moves many small files
// at once ("putfiles", "getfiles") is reported by its own line (Batch) and
// opens no entry; so is a call that sets permission bits ("setmode",
// Modes), and each call of the delta extensions ("deltainfo", ...,
// Delta). The table holds at most
// kMaxOpenTransfers entries; beyond that the oldest is dropped without a
// line. Two clients moving the same path at once share an entry.
//
// Thread safety: all functions may be called from any thread; the table has
// one lock, held only to look an entry up or change it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace flk {

class TransferLog {
 public:
  enum class Direction { Upload, Download };
  // The way the bytes travel: "parts" (remote calls and raw HTTP parts) or
  // "channel" (the TCP transfer channel).
  enum class Route { Parts, Channel };

  // Who moves the file.
  struct Peer {
    std::string_view user;     // the session's user
    std::string_view address;  // the client's address
  };

  // What one call that moved many small files did.
  struct BatchCounts {
    std::int64_t files = 0;   // files stored or read
    std::int64_t failed = 0;  // entries answered with an error
    std::int64_t bytes = 0;   // the content bytes of those files
  };

  // What one call of a delta extension moved.
  struct DeltaCounts {
    std::int64_t received = 0;   // bytes of delta or signature the client sent
    std::int64_t sent = 0;       // bytes of signature or delta answered
    std::int64_t fileBytes = 0;  // file bytes the call stands for (see Delta)
    // A poll of a signature that is still being made: logged at debug
    // level, so that polling does not fill the log.
    bool poll = false;
  };

  static constexpr std::size_t kMaxOpenTransfers = 4096;

  // Opens (or restarts) the entry of a transfer in parts of `aPath`.
  void Start(Direction aDirection, const std::string& aPath);
  // Adds the bytes of one part moved for `aPath` (opening the entry when
  // there is none); `aLast` (a download's last part) reports the transfer
  // as finished and closes the entry.
  void Part(Direction aDirection, const std::string& aPath, std::int64_t aBytes, bool aLast, const Peer& aPeer);
  // Reports a failed part of `aPath` (the transfer stays open: the client
  // may try the part again).
  void PartFailed(Direction aDirection, const std::string& aPath, const Peer& aPeer, std::string_view aError);
  // Reports the end of a transfer and closes its entry; the entry is
  // looked up under `aPartsPath` (where the content went) and `aPath`. An
  // end without an open entry is reported only when it failed (the entry
  // was dropped, or a channel transfer reported itself).
  void End(Direction aDirection, const std::string& aPartsPath, const std::string& aPath, const Peer& aPeer,
           std::optional<std::string_view> aError);

  // A transfer on the channel of `aBytes` in `aTime`, with its error (none
  // when it finished). A finished upload whose start opened an entry adds
  // its bytes to it (its finish reports it); anything else is reported at
  // once and closes an entry of `aPath`.
  void Channel(Direction aDirection, const std::string& aPath, std::int64_t aBytes,
               std::chrono::steady_clock::duration aTime, const Peer& aPeer, std::optional<std::string_view> aError);

  // Reports one call that stored (Upload) or read (Download) many small
  // files in `aTime`, with the error that refused the whole call (none when
  // it was answered).
  void Batch(Direction aDirection, const BatchCounts& aCounts, std::chrono::steady_clock::duration aTime,
             const Peer& aPeer, std::optional<std::string_view> aError);
  // Reports one "setmode" call: `aCounts.files` entries changed,
  // `aCounts.failed` refused (bytes unused), in `aTime`, with the error
  // that refused the whole call (none when it was answered).
  void Modes(const BatchCounts& aCounts, std::chrono::steady_clock::duration aTime, const Peer& aPeer,
             std::optional<std::string_view> aError);
  // Reports one call of the delta extension `aFunction` on the local path
  // `aPath` in `aTime`, with the error it failed with (none when it was
  // answered). fileBytes: the bytes digested ("deltainfo"), the file's
  // size ("deltasignature" once done), the bytes written ("deltapatch"),
  // the bytes committed ("deltacommit") or the file bytes read
  // ("deltamake").
  void Delta(std::string_view aFunction, std::string_view aPath, const DeltaCounts& aCounts,
             std::chrono::steady_clock::duration aTime, const Peer& aPeer, std::optional<std::string_view> aError);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point start;
    std::int64_t bytes = 0;
    Route route = Route::Parts;
    std::list<std::string>::iterator age;  // position in ages_
  };

  static std::string Key(Direction aDirection, std::string_view aPath);
  // Removes the entry of `aKey` and returns it; nullopt when there is none.
  // Caller holds lock_.
  std::optional<Entry> TakeLocked(const std::string& aKey);
  // Opens an entry for `aKey`, which has none, starting now (dropping the
  // oldest when the table is full). Caller holds lock_.
  Entry& OpenLocked(const std::string& aKey);

  std::mutex lock_;
  std::unordered_map<std::string, Entry> open_;  // protected by lock_
  std::list<std::string> ages_;                   // keys, oldest first; protected by lock_
};

}  // namespace flk
