#ifndef FLK_RPC_DETAIL_HTTPREQUESTREADER_H
#define FLK_RPC_DETAIL_HTTPREQUESTREADER_H
// HttpRequestReader: Beast's HTTP parser for the server, reading one request
// into an HttpRequest and its body into a RequestBody.
//
// The header: at most `aMaxFields` fields (one more fails the read with
// http::error::header_limit, as a header over the parser's header_limit()
// does); a name that comes again keeps its first place and takes the last
// value, in time linear in the number of fields. A Transfer-Encoding other
// than "chunked" fails the read with http::error::bad_transfer_encoding. The
// Content-Encoding is only noted (deflated(), unknownContentCoding()).
//
// The body goes to the RequestBody given to readBody(): when it has no room
// the read ends with http::error::need_buffer (read on once it has grown),
// when it passes its limit with http::error::body_limit, when its deflate
// coding is broken with asio::error::invalid_argument; the body's state
// tells which. Trailer fields of a chunked body count against the field
// limit and are dropped.
//
// Not thread-safe: one connection uses it.

#include "rpc/detail/Asio.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpc/HttpMessage.h"
#include "rpc/RequestBody.h"

namespace flk::asio_detail {

class HttpRequestReader final : public http::basic_parser<true> {
 public:
  explicit HttpRequestReader(std::size_t aMaxFields) : maxFields_(aMaxFields) {}

  // The request line and headers, complete once the header has been read.
  HttpRequest& request() noexcept { return request_; }
  const HttpRequest& request() const noexcept { return request_; }
  // The request's Content-Encoding is "deflate" (ASCII case ignored).
  bool deflated() const noexcept { return deflated_; }
  // The request has a Content-Encoding other than one "deflate".
  bool unknownContentCoding() const noexcept { return unknownContentCoding_; }
  // Where the body goes: to be given before the first body read; `aBody`
  // must outlive the reads.
  void readBody(RequestBody& aBody) noexcept { body_ = &aBody; }

 private:
  void on_request_impl(http::verb aMethod, beast::string_view aMethodText, beast::string_view aTarget,
                       int aVersion, beast::error_code& aError) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field aField, beast::string_view aName, beast::string_view aValue,
                     beast::error_code& aError) override;
  void on_header_impl(beast::error_code& aError) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view aBody, beast::error_code& aError) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view aBody, beast::error_code& aError) override {
    return on_body_impl(aBody, aError);
  }
  void on_finish_impl(beast::error_code&) override {}

  const std::size_t maxFields_;
  std::size_t fieldCount_ = 0;
  bool headerDone_ = false;
  bool contentCodingSeen_ = false;
  bool deflated_ = false;
  bool unknownContentCoding_ = false;
  std::vector<HttpHeaders::Field> fields_;
  // The index in fields_ of each name, ASCII lower-cased.
  std::unordered_map<std::string, std::size_t> fieldIndex_;
  HttpRequest request_;
  RequestBody* body_ = nullptr;
};

}  // namespace flk::asio_detail

#endif  // FLK_RPC_DETAIL_HTTPREQUESTREADER_H
