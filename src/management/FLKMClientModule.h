#pragma once
// TFLKMClientDM: the client of the central management service (FLKM), which
// decides logons when the settings name it and answers the reachability
// probe of the settings change.
//
// The service speaks our remote-call protocol on module path "/rtc", TLS
// keyed by the management key (setting FLKM_SecureKey), and serves one
// function this program calls: "Verify" with the wide-text parameters
// "username", "password", "uniqueid" and "description". Its result is wide
// text holding JSON: {"Item": {"Success": bool, "isAdmin": bool}}.
//
// One client serves one logon: created, connected, one call, disconnected,
// destroyed. Objects share nothing, so separate objects may be used on
// separate threads at once; one object is used by one thread at a time.

#include <cstdint>
#include <string>

#include "base/Exception.h"
#include "config/FLKDCommon.h"
#include "rpc/RpcClient.h"

namespace flk {

// The service's answer text is not JSON, or its "Item", "Success" or
// "isAdmin" member has the wrong JSON type.
FLK_DECLARE_EXCEPTION(EFLKMAnswerError, Exception);

struct TFLKMLogonResult {
  bool Success = false;
  bool IsAdmin = false;
};

class TFLKMClientDM {
 public:
  // Applies the transport settings: Hostname and Port (Port must lie in
  // 1..65535; IsName leaves the port to the protocol default, 80), Encrypt
  // (TLS with `aSecureKey`; plain when false), Compress and ConnectTimeout
  // (seconds, for Connect). A call waits at most 120 s for its answer, the
  // socket time-out of SocketTimeouts; when that is false the bound stays,
  // so a silent service never holds the caller forever. RTCTimeouts,
  // ForceOldHTTP, Blocking, Proxy, WinHTTP and MultiThreaded have no
  // counterpart in this transport: it is always blocking, direct, HTTP/1.1
  // and drives its connection on the calling thread.
  // Throws ERpcTransportError for a port outside 1..65535 or when the TLS
  // context cannot be made. Does not connect.
  TFLKMClientDM(const TFLKMConfigRTCSettings& aSettings, std::string aSecureKey);
  ~TFLKMClientDM();  // disconnects
  TFLKMClientDM(const TFLKMClientDM&) = delete;
  TFLKMClientDM& operator=(const TFLKMClientDM&) = delete;

  // Connects (TCP and TLS handshake), waiting at most about ConnectTimeout
  // seconds for each; true when connected, at once when already connected.
  // A refused connection, a time-out or a failed handshake (wrong key) give
  // false; nothing is thrown.
  bool Connect();
  bool isConnected() const;
  void Disconnect();

  // Calls "Verify" and interprets its answer (connecting first if needed):
  //   - wide text: parsed as JSON. An object: Success and IsAdmin from the
  //     booleans of its "Item" object (member names match without regard to
  //     ASCII case, as record fields do; absent or null members read as
  //     false). Empty text or another JSON value than an object: both false.
  //     Text that is not JSON, an "Item" that is not an object or a member
  //     that is not a boolean: EFLKMAnswerError.
  //   - an error value: Exception with the error's text as its message.
  //   - any other kind: Exception "Expecting WideString. Unknown result
  //     type: <kind>" (for example "Record").
  // Transport failures throw ERpcTransportError.
  TFLKMLogonResult VerifyUser(const std::string& aUser, const std::string& aPassword,
                              const std::string& aUniqueID, const std::string& aDescription);

  // The settings of a client of the service at the given address: Encrypt,
  // Compress, RTCTimeouts, SocketTimeouts, Blocking and MultiThreaded true,
  // ForceOldHTTP, IsName, Proxy and WinHTTP false, ConnectTimeout 10.
  static TFLKMConfigRTCSettings PrepareRTCSettings(const std::string& aFLKMHostName,
                                                   std::int32_t aFLKMPort);

  // The whole exchange with the service at aFLKMHostname:aFLKMPort, keyed by
  // `aFLKMSecureKey` (the setting FLKM_SecureKey); sends this machine's host
  // name as "uniqueid" and "description". Throws Exception "Error connecting
  // to FLKM!" when no connection could be made (including a port outside
  // 1..65535) and every error of VerifyUser. The connection is closed
  // whatever happens.
  static TFLKMLogonResult LoginOnFLKM(const std::string& aFLKMHostname, std::int32_t aFLKMPort,
                                      const std::string& aUsername, const std::string& aPassword,
                                      const std::string& aFLKMSecureKey);

 private:
  RpcClient RtcClient;
};

}  // namespace flk
