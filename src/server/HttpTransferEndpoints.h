#pragma once
// The raw HTTP transfer requests /DOWNLOADEX and /UPLOADEX: one part of a
// file per request, parameters and results in headers, the part's plain
// bytes as the body (the channel's TLS is the cipher). Served before the
// remote functions by the HTTP server of the server module.
//
// Request headers: "sid" (a logged-on session), "filename" (Base64 of the
// UTF-8 client-form name); for downloads "part" and "size" (decimal 64-bit),
// "hash" and "ntfssectype" (decimal 32-bit); for uploads "pos" (decimal
// 64-bit, -1 appends), "hash" (digest text, may be absent) and "hashmethod"
// (decimal 32-bit). The upload's part is the request body.
//
// A request whose session is not logged on is refused before its body is
// read (the server asks answerNotLoggedOn from the header alone) and the
// connection then closes when a body was to follow.
//
// Every answer has status 200. A request that passes the session check gets
// the no-cache headers. A download answers with its result headers
// ("shadowcopymode", "hash", "filesize", "partsize", "remaining", and for the
// last part "attrs", "ntfssecurity", "mod", "create", "access" as day numbers
// with a point as separator, "fileMD5hash", "hasherrmsg") and the part's
// bytes as the body. Any failure (no logged-on session, a missing or
// malformed header, a file error, a digest mismatch) is answered with an
// empty body and the header "exception" holding the Base64 of the UTF-8
// message; headers set before the failure stay.
//
// Each part moved and each part refused is handed to the transfer log.
//
// Thread safety: the provider holds no state of its own; requests may run
// on any number of threads at once.

#include "base/Stream.h"
#include "config/FLKDCommon.h"
#include "files/FileService.h"
#include "rpc/RpcServer.h"
#include "server/TransferLog.h"

namespace flk {

// Writes the answer of a download part: the result headers in the order
// clients expect them and the part's bytes as the body; a record that asks
// the client to wait for a shadow copy is answered with "waitforVSS" alone.
void WriteDownloadAnswer(const TFLKDDownloadRec& aRecord, TBytes aData, HttpResponse& aResponse);

class TFileDataProvider final : public RpcDataProvider {
 public:
  // `aService` and `aTransfers` must outlive the provider.
  TFileDataProvider(FileService& aService, TransferLog& aTransfers) : FService(aService), FTransfers(aTransfers) {}

  bool checkRequest(const HttpRequest& aRequest) override { return FileDataProviderCheckRequest(aRequest); }
  void dataReceived(RpcRequestContext& aContext) override { FileDataProviderDataReceived(aContext); }
  // The refusal of every request whose session is not logged on: the
  // "exception" header with the logon check's message, nothing else.
  bool answerNotLoggedOn(const HttpRequest& aRequest, HttpResponse& aResponse) override;

  // Takes a request whose path (without the query), ASCII upper-cased, is
  // "/DOWNLOADEX" or "/UPLOADEX", whatever its method.
  bool FileDataProviderCheckRequest(const HttpRequest& aRequest) const;
  // Serves a taken request with its complete body as described above; an
  // error never leaves this method.
  void FileDataProviderDataReceived(RpcRequestContext& aContext) const;

 private:
  FileService& FService;
  TransferLog& FTransfers;
};

}  // namespace flk
