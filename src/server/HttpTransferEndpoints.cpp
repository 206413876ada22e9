#include "server/HttpTransferEndpoints.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/Base64.h"
#include "base/Exception.h"
#include "base/Text.h"
#include "server/AppServer_Module.h"
#include "server/LogonControl.h"

namespace flk {

namespace {

constexpr std::string_view kDownloadPath = "/DOWNLOADEX";
constexpr std::string_view kUploadPath = "/UPLOADEX";
// At most this many characters of a malformed header value are quoted back.
constexpr std::size_t kMaxQuotedValue = 32;
// The date headers carry at most this many significant digits.
constexpr int kDateDigits = 15;

enum class ETransferPath { None, Download, Upload };

ETransferPath TransferPathOf(const HttpRequest& aRequest) {
  if (SameTextAscii(aRequest.path, kDownloadPath)) return ETransferPath::Download;
  if (SameTextAscii(aRequest.path, kUploadPath)) return ETransferPath::Upload;
  return ETransferPath::None;
}

// A header value as printable ASCII for an error message: other bytes become
// "?" (a value may hold bytes that are not UTF-8), long values are cut.
std::string QuotedValue(std::string_view aValue) {
  std::string text = "\"";
  for (std::size_t i = 0; i < aValue.size() && i < kMaxQuotedValue; ++i) {
    const char c = aValue[i];
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  if (aValue.size() > kMaxQuotedValue) text += "...";
  return text + "\"";
}

std::string RequiredHeader(const HttpRequest& aRequest, std::string_view aName) {
  std::optional<std::string> value = aRequest.headers.find(aName);
  if (!value) throw EConvertError("Missing request header \"" + std::string(aName) + "\"");
  return std::move(*value);
}

// The header's value as a decimal integer: an optional sign and digits,
// nothing else, within the range of Int.
template <class Int>
Int HeaderInteger(const HttpRequest& aRequest, std::string_view aName) {
  const std::string value = RequiredHeader(aRequest, aName);
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a '-' of its own, so "+-1" has to be refused here.
  const bool signedTwice = digits.size() != value.size() && !digits.empty() && digits.front() == '-';
  Int number{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (!signedTwice && error == std::errc() && end == digits.data() + digits.size()) return number;
  const std::string kind = sizeof(Int) == 8 ? "64-bit" : "32-bit";
  const bool tooLarge = error == std::errc::result_out_of_range && end == digits.data() + digits.size();
  const std::string problem = tooLarge
                                  ? " is outside the " + kind + " integer range: "
                                  : " is not a decimal " + kind + " integer: ";
  throw EConvertError("Request header \"" + std::string(aName) + "\"" + problem + QuotedValue(value));
}

// An enumeration travels as its ordinal; only the low byte counts, as in
// the remote calls.
template <class E>
E HeaderEnum(const HttpRequest& aRequest, std::string_view aName) {
  return static_cast<E>(HeaderInteger<std::int32_t>(aRequest, aName) & 0xFF);
}

// The "filename" header: Base64 of the UTF-8 client-form name, as a local
// path.
std::string HeaderFilename(const HttpRequest& aRequest) {
  const std::optional<std::string> name = Base64Decode(RequiredHeader(aRequest, "filename"));
  if (!name) throw EConvertError("Request header \"filename\" is not valid Base64");
  if (!IsValidUtf8(*name)) throw EConvertError("Request header \"filename\" does not decode to UTF-8 text");
  return TAppSrv_Module::MakeFilename(*name);
}

// A day number in general format with a point as decimal separator, whatever
// the locale.
std::string DateText(TDateTime aValue) {
  char text[32];
  const auto result =
      std::to_chars(text, text + sizeof text, aValue, std::chars_format::general, kDateDigits);
  return std::string(text, result.ptr);
}

void SetCacheHeaders(HttpHeaders& aHeaders) {
  aHeaders.set("Cache-Control", "no-cache, no-store, must-revalidate");
  aHeaders.set("Pragma", "no-cache");
  aHeaders.set("Expires", "0");
  aHeaders.set("Vary", "*");
}

}  // namespace

void WriteDownloadAnswer(const TFLKDDownloadRec& aRecord, TBytes aData, HttpResponse& aResponse) {
  HttpHeaders& headers = aResponse.headers;
  if (aRecord.WaitForVSS) {
    headers.set("waitforVSS", "True");
    return;
  }
  headers.set("shadowcopymode", std::to_string(aRecord.ShadowMode));
  headers.set("hash", aRecord.Hash);
  headers.set("filesize", std::to_string(aRecord.FileSize));
  headers.set("partsize", std::to_string(aRecord.PartSize));
  headers.set("remaining", std::to_string(aRecord.Remaining));
  if (aRecord.Remaining <= 0) {
    headers.set("attrs", std::to_string(aRecord.FileAttrs));
    headers.set("ntfssecurity", aRecord.NTFSSecurity);
    headers.set("mod", DateText(aRecord.ModDateTime));
    headers.set("create", DateText(aRecord.CreateDateTime));
    headers.set("access", DateText(aRecord.AccessDateTime));
    // Whole-file digests are not sent with parts here: no digest and the
    // Base64 of an empty error text, which is empty too.
    headers.set("fileMD5hash", "");
    headers.set("hasherrmsg", "");
  }
  aResponse.body = std::move(aData);
}

bool TFileDataProvider::FileDataProviderCheckRequest(const HttpRequest& aRequest) const {
  return TransferPathOf(aRequest) != ETransferPath::None;
}

bool TFileDataProvider::answerNotLoggedOn(const HttpRequest&, HttpResponse& aResponse) {
  aResponse.headers.set("exception", Base64Encode(kNotLoggedOnMessage));
  return true;
}

void TFileDataProvider::FileDataProviderDataReceived(RpcRequestContext& aContext) const {
  const HttpRequest& request = aContext.request();
  HttpResponse& response = aContext.response();
  const ETransferPath path = TransferPathOf(request);
  if (path == ETransferPath::None) return;
  const TransferLog::Direction direction =
      path == ETransferPath::Download ? TransferLog::Direction::Download : TransferLog::Direction::Upload;
  std::string user;
  std::string filename;  // known once the headers were read
  try {
    aContext.findSession(request.headers.get("sid"));
    CheckLoggedOn(aContext.session().get().get());
    user = aContext.session()->asText("user");
    SetCacheHeaders(response.headers);

    filename = HeaderFilename(request);
    const TransferLog::Peer peer{user, request.peerAddress};
    if (path == ETransferPath::Download) {
      const auto part = HeaderInteger<std::int64_t>(request, "part");
      const auto size = HeaderInteger<std::int64_t>(request, "size");
      const auto hashMethod = HeaderEnum<EHashMethod>(request, "hash");
      // The security type is checked like every header; it has no use here.
      HeaderInteger<std::int32_t>(request, "ntfssectype");
      DownloadPart answer = FService.Download(filename, part, size, hashMethod, ESC_Never, true);
      FTransfers.Part(direction, filename, answer.Record.PartSize, answer.Record.Remaining <= 0, peer);
      WriteDownloadAnswer(answer.Record, std::move(answer.Data), response);
    } else {
      const auto pos = HeaderInteger<std::int64_t>(request, "pos");
      const auto hashMethod = HeaderEnum<EHashMethod>(request, "hashmethod");
      FService.UploadPart(filename, request.body, pos, request.headers.get("hash"), hashMethod);
      FTransfers.Part(direction, filename, static_cast<std::int64_t>(request.body.size()), false, peer);
    }
  } catch (const std::exception& error) {
    if (!filename.empty()) FTransfers.PartFailed(direction, filename, {user, request.peerAddress}, error.what());
    response.body.clear();
    response.headers.set("exception", Base64Encode(ToValidUtf8(error.what())));
  }
}

}  // namespace flk
